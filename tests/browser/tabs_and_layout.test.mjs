// The tab strip under an operator's hands, and the page by screen size: tab buttons that outlive
// the ticks (so no click and no keyboard focus is lost), a phone that shows the cards first and
// never scrolls sideways, and control rows that leave a desktop screen to the content.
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

// Where the control rows sit: their top, bottom and position, and the folding line's box.
const controls = (page) => page.evaluate(() => {
  const rows = [...document.querySelectorAll('.nh3-controls')].map((r) => {
    const css = getComputedStyle(r);
    const box = r.getBoundingClientRect();
    return { shown: css.display !== 'none', position: css.position, columns: css.gridTemplateColumns.split(' ').length,
      top: box.top, bottom: box.bottom };
  });
  const toggle = document.getElementById('settings-toggle');
  const t = toggle.getBoundingClientRect();
  return { rows, toggle: { shown: getComputedStyle(toggle).display !== 'none', text: toggle.textContent, top: t.top,
    height: t.height } };
});

// Whether the element at the middle of `selector`'s box is that element or inside it: nothing
// covers it.
const uncovered = (page, selector) => page.$eval(selector, (el) => {
  const r = el.getBoundingClientRect();
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + Math.min(r.height / 2, 20));
  return !!hit && (hit === el || el.contains(hit));
});

describe('screen sizes', () => {
  test('at 390 x 844 the first card is in the first screen and the controls fold into one line that opens on a tap', async () => {
    const { context, page, problems } = await openPage(browser, { viewport: { width: 390, height: 844 } });
    try {
      await page.goto(station.url);
      await loaded(page);
      await waitFor(() => page.evaluate(() => document.querySelectorAll('#tab-content h3').length === 12), 8000, 'two cards');
      let c = await controls(page);
      assert.equal(c.toggle.shown, true);
      assert.equal(c.toggle.text, 'R\u00e9glages \u25be');
      assert.ok(c.toggle.height <= 0.15 * 844, `controls line ${c.toggle.height}px high`);
      assert.deepEqual(c.rows.map((r) => r.shown), [false, false]);
      const firstCard = await page.$eval('#tab-content > div > div', (el) => el.getBoundingClientRect().toJSON());
      assert.ok(firstCard.top >= 0 && firstCard.bottom <= 844, `first card from ${firstCard.top} to ${firstCard.bottom}px`);
      const cardColumns = await page.$eval('#tab-content > div', (g) => getComputedStyle(g).gridTemplateColumns.split(' ').length);
      assert.equal(cardColumns, 1);
      let o = await overflow(page);
      assert.ok(o.scrollWidth <= o.width, `page ${o.scrollWidth}px wide on a ${o.width}px screen: ${o.wide}`);
      assert.deepEqual(o.wide, []);
      await page.screenshot({ path: path.join(SHOTS, 'overview-390.png') });

      // A tap opens the controls, stacked in one column in the page's flow; another folds them.
      await page.click('#settings-toggle');
      c = await controls(page);
      assert.equal(c.toggle.text, 'R\u00e9glages \u25b4');
      assert.deepEqual(c.rows.map((r) => [r.shown, r.position, r.columns]), [[true, 'static', 1], [true, 'static', 1]]);
      assert.ok(c.rows[0].top >= c.toggle.top + c.toggle.height, 'the controls open under their line');
      o = await overflow(page);
      assert.ok(o.scrollWidth <= o.width, `open controls ${o.scrollWidth}px wide: ${o.wide}`);
      await page.screenshot({ path: path.join(SHOTS, 'controls-open-390.png'), fullPage: true });
      await page.click('#settings-toggle');
      assert.deepEqual((await controls(page)).rows.map((r) => r.shown), [false, false]);

      // A board tab: the tabs and the first chart are never covered, scrolled or not.
      await page.click('#tabs [role=tab]:nth-child(2)');
      await sixChartsDrawn(page);
      assert.equal(await uncovered(page, '#tabs'), true);
      assert.equal(await uncovered(page, '#tab-content .chart-area'), true);
      await page.$eval('#tab-content .chart-area', (el) => el.scrollIntoView());
      assert.equal(await uncovered(page, '#tab-content .chart-area'), true);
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

  test('at 700 x 900 the control cards stack and only the first row sticks; no folding line', async () => {
    const { context, page, problems } = await openPage(browser, { viewport: { width: 700, height: 900 } });
    try {
      await page.goto(station.url);
      await loaded(page);
      const c = await controls(page);
      assert.equal(c.toggle.shown, false);
      assert.deepEqual(c.rows.map((r) => [r.shown, r.position, r.columns]), [[true, 'sticky', 1], [true, 'static', 1]]);
      const o = await overflow(page);
      assert.ok(o.scrollWidth <= o.width, `page ${o.scrollWidth}px wide on a ${o.width}px screen: ${o.wide}`);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test('at 1400 x 900 the control rows take at most a fifth of the screen', async () => {
    const { context, page, problems } = await openPage(browser, { viewport: { width: 1400, height: 900 } });
    try {
      await page.goto(station.url);
      await loaded(page);
      const c = await controls(page);
      assert.equal(c.toggle.shown, false);
      assert.deepEqual(c.rows.map((r) => [r.shown, r.position]), [[true, 'sticky'], [true, 'sticky']]);
      const height = c.rows[1].bottom - c.rows[0].top;
      assert.ok(height <= 0.2 * 900, `controls ${height}px high`);
      await page.screenshot({ path: path.join(SHOTS, 'overview-1400.png') });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});
