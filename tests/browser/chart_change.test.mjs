// A board streaming at 2 Hz on its tab: the page applies the changes the station sends and ends
// with the charts a fresh page draws from the whole answer, its operator's zoom kept.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import {
  startStation, launchBrowser, openPage, LIVE_HEADER, pcTime, waitFor, sleep, sixChartsDrawn,
} from './helpers/station.mjs';

const BOARD = 'CC_A';
// Seconds of streaming: the suite keeps it short; the window (5 minutes) is full from the start,
// so rows leave its start at every tick as they arrive at its end.
const STREAM_S = Number(process.env.NH3_CHART_CHANGE_SECONDS || 40);

let station;
let browser;
let tcp;
let ts = 1_000_000;
let serial = 0;

function reading() {
  serial += 1;
  ts += 500;
  return {
    deviceId: BOARD, ts_ms: ts, freq_hz: 10_500 + (serial % 17), r2_ohm: 39_000 + 300 * Math.sin(serial / 7),
    t_c: 21 + (serial % 5) * 0.25, rh_pct: 45.5, p_hpa: 1012 + (serial % 3) * 0.1, vbat: 4.1 - serial * 1e-4,
    soc: 90 - Math.floor(serial / 100),
  };
}

// Six minutes of history at 2 Hz before the page opens.
function history() {
  const lines = [LIVE_HEADER];
  for (let s = 360; s > 0; s -= 1) {
    for (let k = 0; k < 2; k += 1) {
      const r = reading();
      lines.push(`${pcTime(s)},${r.ts_ms},${r.freq_hz},${r.r2_ohm},${r.t_c},${r.rh_pct},${r.p_hpa},${r.vbat},`
        + `${r.soc},${BOARD},ws`);
    }
  }
  return lines.join('\n') + '\n';
}

// A page on the board's tab. `whole`: one that always asks for the whole charts (it says it holds
// none), so that what it shows is the whole answer of its last tick.
async function boardPage({ whole = false } = {}) {
  // Tall enough for the six charts to be in sight: charts out of sight are drawn when they come
  // into sight, and the comparison reads what is drawn.
  const opened = await openPage(browser, { viewport: { width: 1400, height: 2200 } });
  if (whole) {
    await opened.page.route('**/_handler/render_tab', (route) => {
      const body = JSON.parse(route.request().postData());
      body.inputs['chart_rev.data'] = {};
      return route.continue({ postData: JSON.stringify(body) });
    });
  }
  await opened.context.addInitScript((board) => {
    localStorage.setItem('nh3-station:devs.value', JSON.stringify([board]));
    localStorage.setItem('nh3-station:tabs.value', JSON.stringify(board));
    localStorage.setItem('nh3-station:win_min.value', JSON.stringify(5));
    localStorage.setItem('nh3-station:smooth.value', JSON.stringify(5));
  }, BOARD);
  await opened.page.goto(station.url);
  await sixChartsDrawn(opened.page);
  return opened;
}

// Each chart's traces as the page holds them, and the revision they were made at.
const charts = (page) => page.evaluate(() => ({
  rev: window.nh3Station.props()['chart_rev.data'],
  data: [...document.querySelectorAll('#tab-content .chart-area')].map((a) => a.data.map((t) => ({
    x: Array.from(t.x), y: Array.from(t.y),
  }))),
}));

before(async () => {
  station = await startStation({ files: { [BOARD]: history() } });
  tcp = net.connect(station.ports.tcp, '127.0.0.1');
  await new Promise((resolve, reject) => { tcp.once('connect', resolve); tcp.once('error', reject); });
  browser = await launchBrowser();
});

after(async () => {
  tcp?.destroy();
  await browser?.close();
  await station?.stop();
});

test('a page fed with changes for a while draws what a fresh page draws, and keeps its zoom', async () => {
  const { page, problems } = await boardPage();
  const kinds = { change: 0, whole: 0 };
  page.on('response', async (res) => {
    if (!res.url().endsWith('/_handler/render_tab') || res.status() !== 200) return;
    try {
      const { outputs } = await res.json();
      if (outputs['tab-content.change']) kinds.change += 1;
      else kinds.whole += 1;
    } catch { /* the page has gone */ }
  });

  // The operator zooms the R2 chart onto the last two minutes.
  const r2 = page.locator('#tab-content .chart-area').first();
  const zoom = await r2.evaluate(async (el) => {
    const x = el.data[0].x.filter((v) => v !== null);
    const range = [x[x.length - 240], x[x.length - 1] + 60_000];
    await window.Plotly.relayout(el, { 'xaxis.range': range });
    return el._fullLayout.xaxis.range.slice();
  });

  const stream = setInterval(() => tcp.write(JSON.stringify(reading()) + '\n'), 500);
  try {
    const until = Date.now() + STREAM_S * 1000;
    while (Date.now() < until) await sleep(1000);
  } finally {
    clearInterval(stream);
  }

  // A fresh page drawing whole answers, then both drawing the same charts at the same revision
  // (the window moves on at each second, and the pages tick each on its own).
  const fresh = await boardPage({ whole: true });
  let both;
  const same = () => JSON.stringify(both[0]) === JSON.stringify(both[1]);
  await waitFor(async () => {
    both = await Promise.all([charts(page), charts(fresh.page)]);
    return same();
  }, 20_000, 'both pages at the same revision').catch(() => { /* the assertions below tell the difference */ });
  assert.deepEqual(both[0].rev, both[1].rev);
  assert.equal(both[0].data.length, 6);
  assert.deepEqual(both[0].data, both[1].data);
  assert.ok(both[0].data[0][0].x.length > 500, `points: ${both[0].data[0][0].x.length}`);

  const kept = await r2.evaluate((el) => ({ range: el._fullLayout.xaxis.range.slice(), auto: el._fullLayout.xaxis.autorange }));
  assert.deepEqual(kept, { range: zoom, auto: false });
  // The page was kept up to date by changes, not by whole answers.
  assert.ok(kinds.change >= STREAM_S - 5, `answers: ${JSON.stringify(kinds)}`);
  assert.ok(kinds.whole <= 2, `answers: ${JSON.stringify(kinds)}`);
  assert.deepEqual(problems, []);
  assert.deepEqual(fresh.problems, []);
  await fresh.context.close();
});
