// Calibrating a board from the page: clean air, then a span with ammonia; NH₃ on the card and on
// the first chart; after a reload, and from a second page, the same points.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { launchBrowser, LIVE_HEADER, openPage, pcTime, startStation, waitFor } from './helpers/station.mjs';

const ID = 'CAL_SIM';
let station;
let browser;

// A live row at `secondsAgo` with resistance `r2`, at the example's conditions (20 °C, 50 %RH).
const row = (secondsAgo, ts, r2) => `${pcTime(secondsAgo)},${ts},10000,${r2},20,50,1010,3.9,80,${ID},ws`;

before(async () => {
  // Four minutes of clean air at about 30 kΩ, from 5 to 2 minutes ago.
  const lines = [LIVE_HEADER];
  for (let s = 300, ts = 1; s >= 120; s -= 5, ts += 1) lines.push(row(s, ts * 1000, 30000 + (ts % 3) * 10));
  station = await startStation({ files: { [ID]: lines.join('\n') + '\n' } });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await station?.stop();
});

// Opens the board's tab in a fresh page (selection and tab as saved values).
async function boardPage(tab = ID) {
  const opened = await openPage(browser);
  await opened.page.addInitScript(([id, current]) => {
    localStorage.setItem('nh3-station:devs.value', JSON.stringify([id]));
    localStorage.setItem('nh3-station:tabs.value', JSON.stringify(current));
  }, [ID, tab]);
  await opened.page.goto(station.url);
  return opened;
}

const pointsShown = (page) => page.evaluate(() =>
  [...document.querySelectorAll('#calib-points li span')].map((s) => s.textContent));

test('a board calibrated from the page shows NH3 on its card and chart, for every page', async () => {
  const { page, problems, context } = await boardPage();
  await page.waitForSelector('#calib-panel:not([hidden])', { timeout: 20000 });

  // Clean air: the last 4 minutes hold only clean-air rows.
  await page.check('#calib-use-last');
  await page.fill('#calib-minutes', '4');
  await page.click('#btn-calib-clean');
  await waitFor(async () => (await pointsShown(page)).length === 1, 10000, 'the clean-air point');
  assert.match((await pointsShown(page))[0], /^R2 30,010 Ω : air propre — .* \(\d+ mesures\) $/);

  // Ammonia arrives: 40 s at 7746 Ω, 50 ppm on the example's curve (with its 25 ppm point).
  let ts = 1000;
  station.appendLive(ID, Array.from({ length: 9 }, (_, k) => row(40 - 5 * k, 1_000_000 + (ts += 1000), 7746)).join('\n') + '\n');
  await page.fill('#calib-minutes', '1');
  await page.fill('#calib-ppm', '50');
  assert.equal(await page.textContent('#btn-calib-gas'), '50 ppm');
  await page.click('#btn-calib-gas');
  await waitFor(async () => (await pointsShown(page)).length === 2, 10000, 'the gas point');
  assert.match((await pointsShown(page))[1], /^R2 7,746 Ω : 50\.0 ppm/);

  // The tab's first chart is NH3 now (on a fresh load of the tab), and the card's first line
  // gives 50.0 ppm.
  await page.reload();
  await page.waitForFunction(() => {
    const first = document.querySelector('#tab-content .chart-area .gtitle');
    return first && first.textContent === 'NH₃ (ppm)';
  }, null, { timeout: 30000 }).catch(async (e) => {
    const titles = await page.$$eval('#tab-content .chart-area .gtitle', (els) => els.map((t) => t.textContent));
    throw new Error(`${e.message}; chart titles: ${JSON.stringify(titles)}`);
  });
  // The exposure lines come from the board's exposure state, which takes the new curve up on the
  // follower's next wake-up: a tick may show the ppm before them.
  const overview = await boardPage('overview');
  await overview.page.waitForFunction(
    () => [...document.querySelectorAll('#tab-content h2')].some((h) => h.textContent.startsWith('NH₃ 50.0 ppm'))
      && document.querySelector('#tab-content').textContent.includes('15 min:'),
    null, { timeout: 20000 });
  const exposure = await overview.page.evaluate(() => document.querySelector('#tab-content').textContent);
  assert.match(exposure, /15 min: [\d.]+ \/ 35 ppm \(incomplet\)/);
  assert.match(exposure, /8 h: [\d.]+ \/ 25 ppm \(incomplet\)/);

  // A reload, and a second page, show the same points: they live in the station's file.
  const before = await pointsShown(page);
  await page.reload();
  await page.waitForSelector('#calib-panel:not([hidden])', { timeout: 20000 });
  await waitFor(async () => (await pointsShown(page)).length === 2, 10000, 'the points after a reload');
  assert.deepEqual(await pointsShown(page), before);
  const second = await boardPage();
  await waitFor(async () => (await pointsShown(second.page)).length === 2, 15000, 'the points on a second page');
  assert.deepEqual(await pointsShown(second.page), before);

  // Removing a point from the second page reaches the first one.
  await second.page.click('#calib-points li:first-child button');
  await waitFor(async () => (await pointsShown(page)).length === 1, 15000, 'the removal on the first page');
  assert.deepEqual(problems, []);
  await context.close();
  await overview.context.close();
  await second.context.close();
});
