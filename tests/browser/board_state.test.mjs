// What the page tells about each board on its own: how long ago it last sent (a line, the colour
// of its card's border and its status at the card's head and foot, while the station-wide
// broker line says data keeps coming), a clear mark of its
// own, and a break in its charts where its readings paused. Device ids come from the network:
// one board here is named as markup and must show as text everywhere.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { launchBrowser, liveFile, openPage, pcTime, sleep, startStation, waitFor, sixChartsDrawn } from './helpers/station.mjs';

const SHOTS = process.env.NH3_SCREENSHOTS || path.join(os.tmpdir(), 'nh3-board-state-shots');
const EVIL = '<img src=x onerror=alert(1)>';
const GREEN = 'rgb(42, 157, 143)';
const ORANGE = 'rgb(245, 158, 11)';
const RED = 'rgb(233, 46, 61)';

let browser;
before(async () => {
  fs.mkdirSync(SHOTS, { recursive: true });
  browser = await launchBrowser();
});
after(async () => { await browser?.close(); });

// Each card of the overview: id, freshness line, border colour, values, status label.
const cards = (page) => page.evaluate(() => {
  const grid = document.querySelector('#tab-content > div');
  if (!grid) return {};
  const out = {};
  for (const card of grid.children) {
    const id = card.querySelector('b')?.textContent;
    if (!id) continue;
    out[id] = {
      fresh: card.children[1]?.textContent,
      border: getComputedStyle(card).borderLeftColor,
      values: [...card.querySelectorAll('h3')].map((h) => h.textContent),
      emoji: card.firstChild.firstChild?.textContent,
      label: card.lastChild.textContent,
    };
  }
  return out;
});
const seconds = (line) => {
  const m = /^dernière mesure il y a (\d+)s$/.exec(line || '');
  return m ? Number(m[1]) : null;
};

// A TCP board connection; send(id, ts, r2) writes one reading.
async function tcpBoard(port) {
  // The line server may open its port a moment after the dashboard's.
  const sock = await waitFor(() => new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => resolve(s));
    s.once('error', () => resolve(null));
  }), 5000, 'the TCP line server');
  return {
    send(id, ts, r2 = 1000) {
      sock.write(JSON.stringify({ deviceId: id, ts_ms: ts, freq_hz: 10_000, r2_ohm: r2, t_c: 21.5, rh_pct: 40,
        p_hpa: 1010, vbat: 3.9, soc: 80 }) + '\n');
    },
    close() { sock.destroy(); },
  };
}

describe('each board on its own', () => {
  test('a board that stops sending turns orange then red and counts up, while the other keeps the station live', async () => {
    const station = await startStation();
    const { context, page, problems } = await openPage(browser);
    let board;
    try {
      board = await tcpBoard(station.ports.tcp);
      let ts = 1000;
      for (let i = 0; i < 3; i += 1) {
        board.send('QUIET', ts, 1000 + i);
        board.send(EVIL, ts, 2000 + i);
        ts += 1000;
        await sleep(300);
      }
      const lastSentAt = Date.now();
      await page.goto(station.url);
      await waitFor(async () => Object.keys(await cards(page)).length === 2, 10000, 'two cards');
      let c = await cards(page);
      // Its age is the time since it last sent, a second more at most (PC times are whole seconds).
      const since = Math.ceil((Date.now() - lastSentAt) / 1000);
      assert.ok(seconds(c.QUIET.fresh) <= since + 1, `${c.QUIET.fresh}, sent ${since} s ago`);
      assert.equal(c.QUIET.border, seconds(c.QUIET.fresh) <= 15 ? GREEN : ORANGE);

      // Only the other board goes on sending, once a second; QUIET goes silent.
      const states = [];
      const deadline = Date.now() + 45000;
      while (Date.now() < deadline) {
        board.send(EVIL, ts, 2000);
        ts += 1000;
        await sleep(1000);
        c = await cards(page);
        if (!c.QUIET) continue;
        states.push({ border: c.QUIET.border, s: seconds(c.QUIET.fresh), label: c.QUIET.label, emoji: c.QUIET.emoji });
        // The other board, and the station as a whole, stay live.
        assert.equal(c[EVIL].border, GREEN);
        assert.equal(c[EVIL].label, 'live');
        assert.equal(c[EVIL].emoji, '\u{1F7E2}');
        const broker = await page.textContent('#broker-state');
        assert.match(broker, /dernière donnée il y a [0-3]s$/, broker);
        if (c.QUIET.border === RED) break;
        if (c.QUIET.border === ORANGE && !fs.existsSync(path.join(SHOTS, 'overview-late-1400.png'))) {
          await page.screenshot({ path: path.join(SHOTS, 'overview-late-1400.png'), fullPage: true });
        }
      }
      const borders = states.map((x) => x.border).filter((b, i, all) => i === 0 || all[i - 1] !== b);
      assert.deepEqual(borders, [GREEN, ORANGE, RED]);
      // The line counts up with the silence, and the colour follows the bounds.
      const counts = states.map((x) => x.s);
      assert.ok(counts.every((s, i) => i === 0 || s >= counts[i - 1]), `counts ${counts}`);
      // The foot and the head tell the board's own status, by the same bounds as the border.
      for (const x of states) {
        const expected = x.s <= 15 ? GREEN : x.s <= 30 ? ORANGE : RED;
        assert.equal(x.border, expected, `${x.s} s`);
        const [label, emoji] = x.border === GREEN ? [/^live$/, '\u{1F7E2}']
          : x.border === ORANGE ? [/^late \d+s$/, '\u{1F7E0}'] : [/^offline \d+s$/, '\u{1F534}'];
        assert.match(x.label, label, `${x.s} s`);
        assert.equal(x.emoji, emoji, `${x.s} s`);
      }
      await page.screenshot({ path: path.join(SHOTS, 'overview-silent-1400.png'), fullPage: true });
      await page.setViewportSize({ width: 390, height: 844 });
      await page.screenshot({ path: path.join(SHOTS, 'overview-silent-390.png'), fullPage: true });
      assert.equal(await page.evaluate(() => document.querySelectorAll('img').length), 0);
      assert.deepEqual(problems, []);
    } finally {
      board?.close();
      await context.close();
      await station.stop();
    }
  });

  test('"Vider la vue" on one board leaves a board with a much smaller clock showing its values', async () => {
    const rows = (n, firstTs) => Array.from({ length: n }, (_, i) => [pcTime(n - i), firstTs + i * 1000, 1000 + i]);
    const station = await startStation({ files: {
      BIG_CLOCK: liveFile('BIG_CLOCK', rows(20, 14_731_000)),
      [EVIL]: liveFile(EVIL, rows(20, 1000)),
    } });
    const { context, page, problems } = await openPage(browser);
    const dialogs = [];
    page.on('dialog', async (d) => { dialogs.push(d.message()); await d.dismiss(); });
    let board;
    try {
      board = await tcpBoard(station.ports.tcp);
      // Only the board with the big clock is selected when the button is pressed.
      await page.addInitScript(() => localStorage.setItem('nh3-station:devs.value', JSON.stringify(['BIG_CLOCK'])));
      await page.goto(station.url);
      await waitFor(async () => (await cards(page)).BIG_CLOCK, 10000, 'the card');
      assert.equal(await page.textContent('#clear-state'), '');
      await page.click('#btn-clear');
      const mark = await waitFor(() => page.evaluate(() => window.nh3Station.props()['clear_after_ts.data']), 5000, 'the mark');
      // What the board had received at the press: its latest PC time and the readings of that second.
      assert.deepEqual(Object.keys(mark), ['BIG_CLOCK']);
      assert.match(mark.BIG_CLOCK, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d#[0-9a-f]{16}$/);
      assert.match(await page.textContent('#clear-state'), /^Vue vidée à \d\d:\d\d:\d\d$/);

      // The board with the small clock joins the selection: it is not cleared.
      await page.click('#devs .ts-control');
      await page.click('#devs .ts-dropdown .option');
      await page.keyboard.press('Escape');
      const shown = await waitFor(async () => {
        const c = await cards(page);
        return c[EVIL] && c.BIG_CLOCK ? c : null;
      }, 8000, 'both cards');
      assert.equal(shown[EVIL].values[0], '1,019.00 Ω ▲');
      assert.match(shown.BIG_CLOCK.values[0], /^nan Ω/);

      // New readings: each board shows its own at once, BIG_CLOCK's from a clock started again.
      board.send('BIG_CLOCK', 500, 5555);
      board.send(EVIL, 21_500, 7777);
      await waitFor(async () => {
        const c = await cards(page);
        return c.BIG_CLOCK?.values[0].startsWith('5,555.00 Ω') && c[EVIL]?.values[0].startsWith('7,777.00 Ω');
      }, 8000, 'the new readings on both cards');

      await page.click('#btn-reset');
      await waitFor(async () => (await page.textContent('#clear-state')) === '', 5000, 'the line to go');
      assert.equal(await page.evaluate(() => window.nh3Station.props()['clear_after_ts.data']), null);
      assert.equal(await page.evaluate(() => document.querySelectorAll('img').length), 0);
      assert.deepEqual(dialogs, []);
      assert.deepEqual(problems, []);
    } finally {
      board?.close();
      await context.close();
      await station.stop();
    }
  });

  test("a two-minute pause in a board's file breaks the lines of its charts", async () => {
    const rows = [];
    for (let i = 0; i < 120; i += 1) rows.push([pcTime(400 - i), 1000 + i * 1000, 39_000 + 30 * Math.sin(i / 5)]);
    for (let i = 0; i < 160; i += 1) rows.push([pcTime(160 - i), 200_000 + i * 1000, 39_100 + 30 * Math.sin(i / 5)]);
    const station = await startStation({ files: { GAP: liveFile('GAP', rows) } });
    const { context, page, problems } = await openPage(browser);
    try {
      await page.addInitScript(() => localStorage.setItem('nh3-station:tabs.value', JSON.stringify('GAP')));
      await page.goto(station.url);
      await sixChartsDrawn(page);
      // Each trace's line is drawn in two pieces (the "M" moves of its SVG paths).
      const pieces = await page.$$eval('#tab-content .chart-area', (areas) => areas.map((a) => [...a.querySelectorAll('.scatterlayer .trace')]
        .map((t) => [...t.querySelectorAll('.js-line')].reduce((n, p) => n + (p.getAttribute('d').match(/M/g) || []).length, 0))));
      assert.deepEqual(pieces, [[2], [2], [2], [2], [2], [2, 2]]);
      await page.screenshot({ path: path.join(SHOTS, 'board-gap-1400.png'), fullPage: true });
      await page.setViewportSize({ width: 390, height: 844 });
      await sleep(1500);
      await page.screenshot({ path: path.join(SHOTS, 'board-gap-390.png'), fullPage: true });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
      await station.stop();
    }
  });
});
