// A board tab whose set of charts changes while it is open (the board gets its calibration, or
// loses it): every chart area then shows the figure a fresh page shows at its place, without a
// reload, and a zoom the operator set stays with the chart it was set on.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { launchBrowser, liveFile, openPage, pcTime, startStation, waitFor } from './helpers/station.mjs';

const ID = 'GROW';
const CALIBRATION = {
  boards: {
    [ID]: {
      points: [{ r2_ohm: 30000, ppm: 0 }, { r2_ohm: 12000, ppm: 25 }, { r2_ohm: 5000, ppm: 100 }],
      t_c: 20,
      rh_pct: 50,
    },
  },
};
// Tall enough for every chart to be in sight: each one is drawn at each change.
const VIEWPORT = { width: 1400, height: 2600 };

let browser;
let station;
before(async () => {
  const rows = [];
  for (let i = 0; i < 90; i += 1) rows.push([pcTime(90 - i), 1000 + i * 1000, 9000 + 2000 * Math.sin(i / 6)]);
  station = await startStation({ files: { [ID]: liveFile(ID, rows) } });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await station?.stop();
});

const calibrationFile = () => path.join(station.dataDir, 'calibration.json');
const calibrate = () => fs.writeFileSync(calibrationFile(), JSON.stringify(CALIBRATION));
const uncalibrate = () => fs.writeFileSync(calibrationFile(), JSON.stringify({ boards: {} }));

async function boardTab() {
  const opened = await openPage(browser, { viewport: VIEWPORT });
  await opened.page.addInitScript((id) => {
    localStorage.setItem('nh3-station:devs.value', JSON.stringify([id]));
    localStorage.setItem('nh3-station:tabs.value', JSON.stringify(id));
  }, ID);
  await opened.page.goto(station.url);
  return opened;
}

// What each chart area of the tab shows as drawn: its title, its y values and its x range.
const drawnCharts = (page) => page.$$eval('#tab-content .chart-area', (areas) => areas.map((a) => ({
  title: a.querySelector('.gtitle')?.textContent ?? null,
  y: (a._fullData || []).map((t) => Array.from(t.y || []).map((v) => (v === null ? null : Math.round(v * 1000) / 1000))),
  xRange: a._fullLayout ? a._fullLayout.xaxis.range.map(String) : null,
})));

const titlesAre = async (page, count) => {
  const charts = await drawnCharts(page);
  return charts.length === count && charts.every((c) => c.title !== null);
};

// The charts a page shows once its figures stop changing (two looks a tick apart agree).
async function settledCharts(page, count) {
  let last = null;
  await waitFor(async () => {
    if (!(await titlesAre(page, count))) return false;
    const now = JSON.stringify(await drawnCharts(page));
    const same = now === last;
    last = now;
    if (!same) await new Promise((r) => setTimeout(r, 1200));
    return same;
  }, 30000, `${count} settled charts`);
  return JSON.parse(last);
}

describe('a board tab whose charts change while it is open', () => {
  const cases = [
    { name: 'gains its NH3 chart', start: uncalibrate, change: calibrate, before: 6, after: 7, zoomed: 'R2 (Ω)' },
    { name: 'loses its NH3 chart', start: calibrate, change: uncalibrate, before: 7, after: 6, zoomed: 'R2 (Ω)' },
  ];
  for (const c of cases) {
    test(`${c.name}: each area shows what a fresh page shows, the zoom stays on its chart`, async () => {
      c.start();
      const open = await boardTab();
      try {
        await settledCharts(open.page, c.before);
        // The operator zooms the resistance chart on its middle third.
        const zoomedAt = (await drawnCharts(open.page)).findIndex((ch) => ch.title === c.zoomed);
        assert.ok(zoomedAt >= 0, `a chart titled ${c.zoomed}`);
        const zoom = await open.page.evaluate(async (i) => {
          const area = document.querySelectorAll('#tab-content .chart-area')[i];
          const [a, b] = area._fullLayout.xaxis.range.map((v) => new Date(v.replace(' ', 'T')).getTime());
          const third = (b - a) / 3;
          const range = [new Date(a + third), new Date(b - third)].map((d) => {
            const p = (n, w = 2) => String(n).padStart(w, '0');
            return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
          });
          await window.Plotly.relayout(area, { 'xaxis.range': range });
          return area._fullLayout.xaxis.range.map(String);
        }, zoomedAt);

        c.change();
        const seen = await settledCharts(open.page, c.after);
        const fresh = await boardTab();
        try {
          const expected = await settledCharts(fresh.page, c.after);
          assert.deepEqual(seen.map((ch) => ch.title), expected.map((ch) => ch.title), 'titles in the fresh order');
          seen.forEach((ch, i) => {
            assert.deepEqual(ch.y, expected[i].y, `the points of ${expected[i].title}`);
            if (ch.title === c.zoomed) assert.deepEqual(ch.xRange, zoom, `the zoom stays on ${c.zoomed}`);
            else assert.deepEqual(ch.xRange, expected[i].xRange, `no zoom on ${ch.title}`);
          });
          assert.deepEqual(open.problems, []);
          assert.deepEqual(fresh.problems, []);
        } finally {
          await fresh.context.close();
        }
      } finally {
        await open.context.close();
      }
    });
  }
});
