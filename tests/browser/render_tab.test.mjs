// The rendered tab in a real browser: overview cards that follow new readings, a board's six
// charts, the chart tool bar, and a zoom that outlives the refresh while readings keep arriving.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {
  startStation, launchBrowser, openPage, liveFile, pcTime, waitFor, sleep,
} from './helpers/station.mjs';

// Screenshots are for looking at after a run; they are never compared.
const SHOTS = process.env.NH3_SCREENSHOTS || path.join(os.tmpdir(), 'nh3-render-tab-shots');

let station;
let browser;
let page;
let problems;
const renderFailures = [];
let tcp;
let ts = 10_000;

// One reading over the station's TCP line server.
function sendReading(id, r2) {
  ts += 1000;
  const reading = {
    deviceId: id, ts_ms: ts, freq_hz: 10_250.5, r2_ohm: r2, t_c: 22.25, rh_pct: 41.5, p_hpa: 1009.5,
    vbat: 3.876, soc: 71,
  };
  tcp.write(JSON.stringify(reading) + '\n');
}

const tick = () => page.evaluate(() => window.nh3Station.props()['tick.n_intervals']);

// The value texts of each card, by board id.
const cardTexts = () => page.evaluate(() => {
  const grid = document.querySelector('#tab-content > div');
  if (!grid) return {};
  const out = {};
  for (const card of grid.children) {
    const id = card.querySelector('b')?.textContent;
    if (id) out[id] = { values: [...card.querySelectorAll('h3')].map((h) => h.textContent), foot: card.lastChild.textContent };
  }
  return out;
});

before(async () => {
  const rows = (id, base) => [[pcTime(40), 1, base], [pcTime(30), 2, base + 10], [pcTime(20), 3, base + 5]];
  station = await startStation({
    files: { BR_A: liveFile('BR_A', rows('BR_A', 1000)), BR_B: liveFile('BR_B', rows('BR_B', 2000)) },
  });
  tcp = net.connect(station.ports.tcp, '127.0.0.1');
  await new Promise((resolve, reject) => { tcp.once('connect', resolve); tcp.once('error', reject); });
  browser = await launchBrowser();
  ({ page, problems } = await openPage(browser));
  // Other handlers may be missing from this build; render_tab's calls must all succeed.
  page.on('response', (res) => {
    if (res.url().endsWith('/_handler/render_tab') && res.status() !== 200) renderFailures.push(res.status());
  });
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.goto(station.url);
});

after(async () => {
  tcp?.destroy();
  await browser?.close();
  await station?.stop();
});

test('the overview shows a card per selected board and follows a new reading within two ticks', async () => {
  const first = await waitFor(async () => {
    const c = await cardTexts();
    return c.BR_A && c.BR_B ? c : null;
  }, 10_000, 'the two cards');
  assert.deepEqual(first.BR_A.values,
    ['1,005.00 Ω ▼', '10,000.00 Hz →', '21.5 °C →', '40.0 % →', '3.900 V →', '80.0 % →']);
  assert.match(first.BR_B.values[0], /^2,005\.00 Ω ▼$/);
  // Each foot tells its own board, whose latest reading is 20 s old or more.
  const age = (foot) => Number((/^(?:late|offline) (\d+)s$/.exec(foot) || [])[1]);
  assert.ok(age(first.BR_A.foot) >= 20, first.BR_A.foot);
  assert.ok(age(first.BR_B.foot) >= 20, first.BR_B.foot);

  const t0 = await tick();
  sendReading('BR_A', 123456.789);
  const seen = await waitFor(async () => {
    const c = await cardTexts();
    return c.BR_A?.values[0] === '123,456.79 Ω ▲' ? c : null;
  }, 10_000, 'the new reading on the card');
  const t1 = await tick();
  assert.ok(t1 - t0 <= 2, `card updated ${t1 - t0} ticks after the reading`);
  assert.equal(seen.BR_A.values[4], '3.876 V ▼');
  // The board that sent is live; the other one's own reading is still as old as it was.
  assert.equal(seen.BR_A.foot, 'live');
  assert.ok(age(seen.BR_B.foot) >= 20, seen.BR_B.foot);
  await page.screenshot({ path: path.join(SHOTS, 'overview.png'), fullPage: true });
});

test("a board's tab shows six charts whose tool bar lacks the select tools", async () => {
  await page.locator('#tabs button', { hasText: 'BR_A' }).click();
  await waitFor(() => page.evaluate(() => {
    const areas = document.querySelectorAll('#tab-content .chart-area');
    return areas.length === 6 && [...areas].every((a) => a._fullLayout && a.querySelector('.main-svg'));
  }), 15_000, 'six drawn charts');

  const titles = await page.$$eval('#tab-content .chart-area .gtitle', (els) => els.map((e) => e.textContent));
  assert.deepEqual(titles, ['R2 (Ω)', 'Fréquence (Hz)', 'Température (°C)', 'Humidité (%RH)', 'Pression (hPa)',
    'Batterie (V / %)']);
  // This browser's WebGL runs in software: the page draws the same lines as SVG.
  assert.equal(await page.evaluate(() => window.nh3Station.stats.chartMode), 'svg');
  const traces = await page.$$eval('#tab-content .chart-area', (els) => els.map((e) => e._fullData.map((t) => t.type)));
  assert.deepEqual(traces, [['scatter'], ['scatter'], ['scatter'], ['scatter'], ['scatter'], ['scatter', 'scatter']]);

  const r2 = page.locator('#tab-content .chart-area').first();
  await r2.hover();
  const tools = await r2.evaluate((el) => [...el.querySelectorAll('.modebar-btn')].map((b) => b.getAttribute('data-title')));
  assert.ok(tools.includes('Zoom'), `tools: ${tools}`);
  assert.ok(!tools.includes('Box Select'), `tools: ${tools}`);
  assert.ok(!tools.includes('Lasso Select'), `tools: ${tools}`);
  assert.equal(await r2.locator('.modebar a[href*="plotly"]').count(), 0, 'no logo');
  await page.screenshot({ path: path.join(SHOTS, 'board.png'), fullPage: true });
});

test('a zoom on the R2 chart survives three ticks while readings arrive', async () => {
  const r2 = page.locator('#tab-content .chart-area').first();
  const state = () => r2.evaluate((el) => ({
    range: el._fullLayout.xaxis.range.slice(),
    auto: el._fullLayout.xaxis.autorange,
    points: el._fullData[0].x.length,
    last: el._fullData[0].y[el._fullData[0].y.length - 1],
  }));

  // Drag a zoom box across the middle of the plotting area, as an operator would.
  const box = await r2.locator('.nsewdrag').first().boundingBox();
  const y = box.y + box.height / 2;
  await page.mouse.move(box.x + box.width * 0.3, y);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.5, y, { steps: 5 });
  await page.mouse.move(box.x + box.width * 0.7, y, { steps: 5 });
  await page.mouse.up();
  const zoomed = await waitFor(async () => {
    const s = await state();
    return s.auto === false ? s : null;
  }, 5000, 'the zoom');

  const start = await tick();
  let r = 5000;
  while ((await tick()) < start + 3) {
    sendReading('BR_A', r);
    r += 250;
    await sleep(300);
  }
  // The redraws brought the new readings, and the zoom is still there.
  const later = await waitFor(async () => {
    const s = await state();
    return s.points > zoomed.points ? s : null;
  }, 5000, 'new points on the chart');
  assert.deepEqual(later.range, zoomed.range);
  assert.equal(later.auto, false);
  assert.notEqual(later.last, zoomed.last);
  assert.deepEqual(problems.filter((p) => p.startsWith('page error')), []);
  assert.deepEqual(renderFailures, []);
  await page.screenshot({ path: path.join(SHOTS, 'board-zoomed.png'), fullPage: true });
});
