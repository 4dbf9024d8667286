// How a board's charts are drawn in the browser: SVG lines where WebGL runs in software or is
// missing, WebGL lines where a graphics card draws them; no redraw of a figure that did not
// change; dates in French.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { launchBrowser, liveFile, openPage, pcTime, startStation, waitFor, sixChartsDrawn } from './helpers/station.mjs';

let browser;
let station;
before(async () => {
  const rows = [];
  for (let i = 0; i < 90; i += 1) rows.push([pcTime(90 - i), 1000 + i * 1000, 39_000 + 40 * Math.sin(i / 6)]);
  station = await startStation({ files: { A: liveFile('A', rows) } });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await station?.stop();
});

const stats = (page) => page.evaluate(() => {
  const s = window.nh3Station.stats;
  return { mode: s.chartMode, draws: s.chartDraws, renderer: s.glRenderer };
});

// Opens the page on board A's tab and waits for its six charts.
async function boardTab(page) {
  await page.addInitScript(() => localStorage.setItem('nh3-station:tabs.value', JSON.stringify('A')));
  await page.goto(station.url);
  await sixChartsDrawn(page);
}

const traceTypes = (page) => page.$$eval('#tab-content .chart-area', (areas) => areas.map((a) => a._fullData.map((t) => t.type)));

describe('board charts', () => {
  // What the browser says about its WebGL, and how the charts are then drawn.
  const cases = [
    { name: 'software WebGL (SwiftShader) as the test browser has it', init: null, mode: 'svg', type: 'scatter' },
    {
      name: 'a graphics card',
      init: () => {
        const real = WebGLRenderingContext.prototype.getParameter;
        WebGLRenderingContext.prototype.getParameter = function getParameter(p) {
          if (p === 0x9246 || p === this.RENDERER) return 'ANGLE (NVIDIA, NVIDIA GeForce GTX 1650 Direct3D11 vs_5_0 ps_5_0)';
          return real.call(this, p);
        };
      },
      mode: 'webgl',
      type: 'scattergl',
    },
    {
      name: 'no WebGL at all',
      init: () => {
        const real = HTMLCanvasElement.prototype.getContext;
        HTMLCanvasElement.prototype.getContext = function getContext(kind, ...rest) {
          return /webgl/.test(kind) ? null : real.call(this, kind, ...rest);
        };
      },
      mode: 'svg',
      type: 'scatter',
    },
  ];
  for (const c of cases) {
    test(`${c.name}: traces drawn as ${c.type}`, async () => {
      const { context, page, problems } = await openPage(browser);
      try {
        if (c.init) await page.addInitScript(c.init);
        await boardTab(page);
        assert.equal((await stats(page)).mode, c.mode);
        const expected = [1, 1, 1, 1, 1, 2].map((n) => Array(n).fill(c.type));
        assert.deepEqual(await traceTypes(page), expected);
        // The same points whatever the drawing: 90 readings on the R2 chart.
        assert.equal(await page.$eval('#tab-content .chart-area', (a) => a._fullData[0].x.length), 90);
        assert.deepEqual(problems, []);
      } finally {
        await context.close();
      }
    });
  }

  test('a figure that did not change is not drawn again; a new reading redraws', async () => {
    const { context, page, problems } = await openPage(browser);
    try {
      await boardTab(page);
      // Let the first draws settle (charts out of sight are drawn when the page is idle).
      await waitFor(async () => {
        const a = (await stats(page)).draws;
        await new Promise((r) => setTimeout(r, 1500));
        return (await stats(page)).draws === a;
      }, 15000, 'the draws to settle');
      const before = (await stats(page)).draws;
      const t0 = await page.evaluate(() => window.nh3Station.props()['tick.n_intervals']);
      await page.waitForFunction((t) => window.nh3Station.props()['tick.n_intervals'] >= t + 3, t0, { timeout: 8000 });
      assert.equal((await stats(page)).draws, before, 'redraws without a change');

      station.appendLive('A', `${pcTime(0)},999000,10000,45000,21.5,40,1010,3.9,80,A,ws\n`);
      await waitFor(async () => (await stats(page)).draws > before, 8000, 'a redraw after the new reading');
      // 91 readings (the line may break before the new one: the others are minutes old by now).
      await waitFor(() => page.$eval('#tab-content .chart-area', (a) => a._fullData[0].x.filter((x) => x !== null).length === 91),
        5000, '91 points');
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test('the hover box gives values with their units', async () => {
    const { context, page, problems } = await openPage(browser);
    try {
      await boardTab(page);
      const hoverText = async (index) => {
        const area = page.locator('#tab-content .chart-area').nth(index);
        await area.scrollIntoViewIfNeeded();
        const box = await area.locator('.nsewdrag').first().boundingBox();
        await page.mouse.move(box.x + box.width * 0.5, box.y + box.height * 0.5);
        return waitFor(() => area.evaluate((a) => a.querySelector('.hoverlayer')?.textContent || null), 5000, 'a hover box');
      };
      assert.match(await hoverText(0), /\d{2},\d{3}(\.\d+)? Ω/);
      // The battery chart: volts and the state of charge in percent.
      const battery = await hoverText(5);
      assert.match(battery, /3\.9 V/);
      assert.match(battery, /80 %/);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test('the time axis speaks French', async () => {
    const { context, page, problems } = await openPage(browser);
    try {
      await boardTab(page);
      const months = ['Jan', 'Fév', 'Mar', 'Avr', 'Mai', 'Jun', 'Jul', 'Aoû', 'Sep', 'Oct', 'Nov', 'Déc'];
      const now = new Date();
      const expected = `${now.getDate()} ${months[now.getMonth()]} ${now.getFullYear()}`;
      const ticks = await page.$$eval('#tab-content .chart-area:first-child .xtick text', (ts) => ts.map((t) => t.textContent));
      assert.ok(ticks.some((t) => t.includes(expected)), `x ticks: ${ticks.join(' | ')}`);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});
