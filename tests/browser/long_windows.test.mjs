// A long window in a real browser: a month of readings drawn as hourly means with a min-max
// band and the step under each chart; a zoom into two hours draws the raw rows again, and going
// back to the whole view draws the buckets again. The download of "7 j" holds every reading of
// those seven days as the live file has it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import {
  startStation, launchBrowser, openPage, liveFile, pcTime, waitFor,
} from './helpers/station.mjs';

let station;
let browser;
let page;
let problems;

// Thirty days, a reading every ten minutes, alternating between two R2 values; none within half a
// minute of a window's edge.
function monthOfReadings() {
  const rows = [];
  for (let i = 4319; i >= 0; i -= 1) rows.push([pcTime(i * 600 + 30), 5000 - i, i % 2 === 0 ? 10000 : 14000]);
  return rows;
}
const month = monthOfReadings();

before(async () => {
  station = await startStation({ files: { LW_A: liveFile('LW_A', month) } });
  browser = await launchBrowser();
  ({ page, problems } = await openPage(browser));
  await page.goto(station.url);
});

after(async () => {
  await browser?.close();
  await station?.stop();
});

// The first chart's trace count, fill of the second trace and x-axis title, once drawn.
const r2Chart = () => page.evaluate(() => {
  const el = document.querySelector('#tab-content .chart-area');
  if (!el || !el._fullData) return null;
  return {
    traces: el._fullData.length,
    fill: el._fullData[1]?.fill ?? null,
    caption: el._fullLayout.xaxis.title.text,
    points: el._fullData[el._fullData.length - 1].x.length,
  };
});

test('"tout" over a month draws hourly means with a band; a zoom into two hours draws raw rows', async () => {
  await page.focus('#win_min .noUi-handle');
  await page.keyboard.press('End');
  await waitFor(async () => (await page.evaluate(() => window.nh3Station.props()['win_min.value'])) > 525600,
    5000, 'the window at "tout"');
  await page.locator('#tabs button', { hasText: 'LW_A' }).click();

  const banded = await waitFor(async () => {
    const c = await r2Chart();
    return c && c.traces === 3 ? c : null;
  }, 15_000, 'the R2 chart drawn from buckets');
  assert.equal(banded.fill, 'tonexty');
  assert.match(banded.caption, /moyenne par 1 h, min–max en bande/);
  assert.ok(banded.points <= 1001, `${banded.points} points`);

  // Two hours, ten days back, as a zoom box would set them.
  await page.evaluate(([from, to]) => {
    const el = document.querySelector('#tab-content .chart-area');
    return window.Plotly.relayout(el, { 'xaxis.range': [from.replace('T', ' '), to.replace('T', ' ')] });
  }, [pcTime(10 * 86400 + 7200), pcTime(10 * 86400)]);
  const raw = await waitFor(async () => {
    const c = await r2Chart();
    return c && c.traces === 1 ? c : null;
  }, 10_000, 'the raw rows of the zoom');
  assert.ok(raw.points >= 11 && raw.points <= 13, `${raw.points} rows`);
  assert.doesNotMatch(raw.caption, /moyenne/);

  // Back to the whole view (what a double-click does).
  await page.evaluate(() => window.Plotly.relayout(document.querySelector('#tab-content .chart-area'),
    { 'xaxis.autorange': true }));
  await waitFor(async () => (await r2Chart())?.traces === 3, 10_000, 'the buckets again');
  assert.deepEqual(problems.filter((p) => p.startsWith('page error')), []);
});

test('the download of "7 j" holds every reading of the live file in those seven days', async () => {
  await page.focus('#win_min .noUi-handle');
  await page.keyboard.press('End');
  for (let i = 0; i < 3; i += 1) await page.keyboard.press('ArrowLeft');  // "1 an", "30 j", "7 j"
  await waitFor(async () => (await page.evaluate(() => window.nh3Station.props()['win_min.value'])) === 10080,
    5000, 'the window at "7 j"');

  const pressed = Date.now();
  const [download] = await Promise.all([page.waitForEvent('download', { timeout: 10000 }), page.click('#btn-dl')]);
  assert.match(download.suggestedFilename(), /^NH3_view_LW_A_\d{8}_\d{6}\.csv$/);
  const saved = fs.readFileSync(await download.path(), 'utf8');

  // The live file's rows of the last seven days, as a view file writes them.
  const file = fs.readFileSync(`${station.dataDir}/live_LW_A.csv`, 'utf8').trim().split('\n').slice(1);
  const since = pressed - 7 * 86400 * 1000;
  const expected = ['deviceId,t_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,p_hpa,vbat,soc,nh3_ppm'];
  for (const line of file) {
    const f = line.split(',');
    if (new Date(f[0]).getTime() < since) continue;
    expected.push(['LW_A', f[0].replace('T', ' '), ...f.slice(1, 9), ''].join(','));
  }
  assert.equal(expected.length - 1, 1008);
  assert.equal(saved, expected.join('\n') + '\n');
  assert.deepEqual(problems.filter((p) => p.startsWith('page error')), []);
});
