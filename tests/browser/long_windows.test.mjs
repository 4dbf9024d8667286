// A long window in a real browser: a month of readings drawn as hourly means with a min-max
// band and the step under each chart; a zoom into two hours draws the raw rows again, and going
// back to the whole view draws the buckets again.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startStation, launchBrowser, openPage, liveFile, pcTime, waitFor,
} from './helpers/station.mjs';

let station;
let browser;
let page;
let problems;

// Thirty days, a reading every ten minutes, alternating between two R2 values.
function monthOfReadings() {
  const rows = [];
  for (let i = 4319; i >= 0; i -= 1) rows.push([pcTime(i * 600 + 30), 5000 - i, i % 2 === 0 ? 10000 : 14000]);
  return rows;
}

before(async () => {
  station = await startStation({ files: { LW_A: liveFile('LW_A', monthOfReadings()) } });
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
