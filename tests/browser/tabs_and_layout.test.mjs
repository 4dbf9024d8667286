// The tab strip under an operator's hands, and the page on a narrow screen: tab buttons that
// outlive the ticks (so no click and no keyboard focus is lost), and a phone-sized page that
// never scrolls sideways.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { launchBrowser, liveFile, openPage, pcTime, sleep, startStation, waitFor, sixChartsDrawn } from './helpers/station.mjs';

// Screenshots are for looking at after a run; they are never compared.
const SHOTS = process.env.NH3_SCREENSHOTS || path.join(os.tmpdir(), 'nh3-layout-shots');

let browser;
let station;
before(async () => {
  fs.mkdirSync(SHOTS, { recursive: true });
  const rows = [];
  for (let i = 0; i < 60; i += 1) rows.push([pcTime(60 - i), 1000 + i * 1000, 39_000 + 40 * Math.sin(i / 6)]);
  station = await startStation({ files: { A: liveFile('A', rows), B: liveFile('B', rows) } });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await station?.stop();
});

const prop = (page, key) => page.evaluate((k) => window.nh3Station.props()[k], key);
const tick = (page) => prop(page, 'tick.n_intervals');

async function loaded(page) {
  await page.waitForFunction(() => window.nh3Station && window.nh3Station.stats.loadSettledAt !== null, null,
    { timeout: 15000 });
  await waitFor(async () => (await page.$$('#tabs [role=tab]')).length === 3, 5000, 'three tabs');
}

// Widths that stick out of the screen: the page's own and any element's right edge.
const overflow = (page) => page.evaluate(() => {
  const width = document.documentElement.clientWidth;
  const wide = [...document.querySelectorAll('#page-root *')]
    .filter((el) => el.getBoundingClientRect().right > width + 0.5 && el.getClientRects().length)
    .map((el) => el.id || el.className || el.tagName);
  return { scrollWidth: document.documentElement.scrollWidth, width, wide: wide.slice(0, 5) };
});

describe('tab strip', () => {
  test('20 fast clicks with the press held 100 ms all land, across ticks', async () => {
    const { context, page, problems } = await openPage(browser);
    try {
      await page.addInitScript(() => {
        window.tabClicks = 0;
        document.addEventListener('click', (e) => { if (e.target.closest('[role=tab]')) window.tabClicks += 1; }, true);
      });
      await page.goto(station.url);
      await loaded(page);
      const startTick = await tick(page);
      const order = ['A', 'B', 'overview'];
      const missed = [];
      for (let i = 0; i < 20; i += 1) {
        const value = order[i % order.length];
        const label = value === 'overview' ? "Vue d'ensemble" : value;
        const box = await page.locator('#tabs').getByRole('tab', { name: label, exact: true }).boundingBox();
        await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        await page.mouse.down();
        await sleep(100);
        await page.mouse.up();
        if ((await prop(page, 'tabs.value')) !== value) missed.push(i);
      }
      const ticks = (await tick(page)) - startTick;
      assert.ok(ticks >= 2, `only ${ticks} ticks during the clicks`);
      assert.equal(await page.evaluate(() => window.tabClicks), 20);
      assert.deepEqual(missed, []);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test('a focused tab keeps its focus across ticks, and the keyboard moves on from it', async () => {
    const { context, page, problems } = await openPage(browser);
    try {
      await page.goto(station.url);
      await loaded(page);
      await page.focus('#tabs [role=tab]:nth-child(2)');
      await page.evaluate(() => { window.focusedTab = document.activeElement; });
      const t0 = await tick(page);
      await waitFor(async () => (await tick(page)) >= t0 + 3, 15000, 'three ticks');
      // The very button that had the focus still has it.
      assert.equal(await page.evaluate(() => document.activeElement === window.focusedTab && window.focusedTab.isConnected), true);
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'A');
      await page.keyboard.press('Enter');
      await waitFor(async () => (await prop(page, 'tabs.value')) === 'A', 2000, 'tab A by the keyboard');
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'B');
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});

describe('narrow screens', () => {
  test('at 390 x 844 the control cards stack, only the first row sticks, and nothing scrolls sideways', async () => {
    const { context, page, problems } = await openPage(browser, { viewport: { width: 390, height: 844 } });
    try {
      await page.goto(station.url);
      await loaded(page);
      await waitFor(() => page.evaluate(() => document.querySelectorAll('#tab-content h3').length === 12), 8000, 'two cards');
      const rows = await page.evaluate(() => [...document.querySelectorAll('.nh3-controls')].map((r) => {
        const css = getComputedStyle(r);
        return [css.position, css.gridTemplateColumns.split(' ').length];
      }));
      assert.deepEqual(rows, [['sticky', 1], ['static', 1]]);
      const cardColumns = await page.$eval('#tab-content > div', (g) => getComputedStyle(g).gridTemplateColumns.split(' ').length);
      assert.equal(cardColumns, 1);
      const o = await overflow(page);
      assert.ok(o.scrollWidth <= o.width, `page ${o.scrollWidth}px wide on a ${o.width}px screen: ${o.wide}`);
      assert.deepEqual(o.wide, []);
      await page.screenshot({ path: path.join(SHOTS, 'overview-390.png'), fullPage: true });

      await page.click('#tabs [role=tab]:nth-child(2)');
      await sixChartsDrawn(page);
      const charts = await page.$$eval('#tab-content .chart-area', (areas) => areas.map((a) => Math.round(a.getBoundingClientRect().width)));
      const o2 = await overflow(page);
      assert.ok(o2.scrollWidth <= o2.width, `board tab ${o2.scrollWidth}px wide: ${o2.wide}`);
      assert.ok(charts.every((w) => w >= o2.width - 40 && w <= o2.width), `chart widths ${charts}`);
      await page.screenshot({ path: path.join(SHOTS, 'board-390.png'), fullPage: true });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});
