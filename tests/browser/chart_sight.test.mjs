// A board's tab taller than the window while readings stream in: the charts in the window are
// redrawn at each tick, those below it are not, and one scrolled into view shows the figure the
// page holds, every point of it.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { launchBrowser, liveFile, openPage, pcTime, sixChartsDrawn, startStation, waitFor } from './helpers/station.mjs';

const BOARD = 'SIGHT_A';
let station;
let browser;
let ts = 1_000_000;

// A reading `secondsAgo` before now; R2 changes with each one, so every chart has something new.
const row = (secondsAgo) => {
  ts += 1000;
  return [pcTime(secondsAgo), ts, 39_000 + (ts / 1000) % 50];
};

before(async () => {
  // A minute of readings in a window of five: new ones add points and none leave.
  const rows = [];
  for (let s = 60; s > 0; s -= 1) rows.push(row(s));
  station = await startStation({ files: { [BOARD]: liveFile(BOARD, rows) } });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await station?.stop();
});

// Per chart: where it stands against the window, how often it was drawn since `counted` was
// called, and how many points of each trace the chart library last drew and the page holds.
const chartsState = (page) => page.$$eval('#tab-content .chart-area', (areas) => areas.map((a) => {
  const r = a.getBoundingClientRect();
  return {
    inView: r.bottom > 0 && r.top < window.innerHeight,
    draws: a.__testDraws || 0,
    drawn: a.calcdata.map((c) => c.length),
    held: a.__chart.figure.data.map((t) => t.x.length),
  };
}));

test('charts below the window are not redrawn at each tick; one scrolled into view draws every point held', async () => {
  const { context, page, problems } = await openPage(browser, { viewport: { width: 1400, height: 900 } });
  try {
    await context.addInitScript((board) => {
      localStorage.setItem('nh3-station:devs.value', JSON.stringify([board]));
      localStorage.setItem('nh3-station:tabs.value', JSON.stringify(board));
      localStorage.setItem('nh3-station:win_min.value', JSON.stringify(5));
    }, BOARD);
    await page.goto(station.url);
    await sixChartsDrawn(page);
    await page.$$eval('#tab-content .chart-area', (areas) => areas.forEach((a) => {
      a.__testDraws = 0;
      a.on('plotly_afterplot', () => { a.__testDraws += 1; });
    }));
    const first = await chartsState(page);
    assert.ok(first.some((c) => c.inView) && first.some((c) => !c.inView),
      `charts in and out of view: ${JSON.stringify(first)}`);

    // Readings twice a second until each chart in view was redrawn three times.
    const stream = setInterval(() => {
      const [tpc, t, r2] = row(0);
      station.appendLive(BOARD, liveFile(BOARD, [[tpc, t, r2]]).split('\n')[1] + '\n');
    }, 500);
    let seen;
    try {
      seen = await waitFor(async () => {
        const s = await chartsState(page);
        return s.filter((c) => c.inView).every((c) => c.draws >= 3) ? s : null;
      }, 20_000, 'three redraws of the charts in view');
    } finally {
      clearInterval(stream);
    }
    for (const c of seen.filter((x) => x.inView)) assert.deepEqual(c.drawn, c.held);
    const below = seen.map((c, i) => ({ ...c, i })).filter((c) => !c.inView);
    for (const c of below) {
      assert.equal(c.draws, 0, `chart ${c.i} redrawn out of view`);
      assert.ok(c.held.every((n, j) => n > c.drawn[j]), `chart ${c.i} holds new points: ${JSON.stringify(c)}`);
    }

    // The last chart scrolled into view: drawn at once with every point the page holds.
    const last = below[below.length - 1].i;
    await page.$$eval('#tab-content .chart-area', (areas, i) => areas[i].scrollIntoView(), last);
    const shown = await waitFor(async () => {
      const c = (await chartsState(page))[last];
      return c.draws >= 1 ? c : null;
    }, 5000, 'the chart drawn once in view');
    assert.deepEqual(shown.drawn, shown.held);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
