// The dashboard page in a real browser against the real program: layout, texts and theme, the
// selection and tabs, saved values, the network line, sticky control rows, chart areas, device
// ids as plain text, and the handler contract as the page keeps it.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { STATION_BIN, launchBrowser, liveFile, openPage, pcTime, sleep, startStation, waitFor } from './helpers/station.mjs';

const TITLE = 'Vadrel NH\u2083 \u2014 Dashboard';
const IDLE = '\u23F9\uFE0F idle';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// Rows of the last `n` seconds, one a second, with distinct device times.
function recentRows(n, firstTs = 1000) {
  const rows = [];
  for (let i = 0; i < n; i += 1) rows.push([pcTime(n - i), firstTs + i * 1000, 1000 + 50 * Math.sin(i / 8)]);
  return rows;
}

const props = (page) => page.evaluate(() => window.nh3Station.props());
const prop = async (page, key) => (await props(page))[key];

async function loaded(page) {
  await page.waitForFunction(() => window.nh3Station && window.nh3Station.stats.loadSettledAt !== null, null,
    { timeout: 15000 });
}

async function tabTexts(page) {
  return page.$$eval('#tabs [role=tab]', (tabs) => tabs.map((t) => t.textContent));
}

async function selectedItems(page) {
  return page.$$eval('#devs .ts-control .item', (items) => items.map((i) => i.dataset.value));
}

// Opens the device dropdown and picks one option, as the user does.
async function choose(page, id) {
  await page.click('#devs .ts-control');
  await page.click(`#devs .ts-dropdown .option[data-value="${id}"]`);
  await page.keyboard.press('Escape');
}

async function remove(page, id) {
  await page.click(`#devs .ts-control .item[data-value="${id}"] .remove`);
}

// Waits until the handler `name` has answered `n` calls asked after this moment: that many ticks
// went to the station and back.
async function answeredAfterNow(page, name, n, timeout = 10000) {
  const since = await page.evaluate(() => performance.now());
  await waitFor(() => page.evaluate(([handler, after, count]) => window.nh3Station.stats.calls
    .filter((c) => c.name === handler && c.ok && c.at > after).length >= count, [name, since, n]),
  timeout, `${n} answers of ${name}`);
}

// Problems the page reported, less the failures a test provoked on purpose.
function unexpected(problems, allowed = []) {
  return problems.filter((p) => !allowed.some((a) => p.includes(a)));
}

describe('dashboard page', () => {
  test('empty data folder: title, heading, data folder line, placeholder, overview tab, theme', async (t) => {
    const station = await startStation();
    const { context, page, problems } = await openPage(browser);
    try {
      const started = Date.now();
      await page.goto(station.url);
      await loaded(page);

      assert.equal(await page.title(), TITLE);
      assert.equal(await page.textContent('h2'), TITLE);
      const dataLine = await page.$eval('h2', (h) => h.parentElement.nextElementSibling.textContent);
      assert.equal(dataLine, 'DATA_DIR:' + fs.realpathSync(station.dataDir));

      const placeholder = await page.getAttribute('#devs .ts-control input', 'placeholder');
      assert.equal(placeholder, 'Sélectionner une ou plusieurs cartes');
      assert.equal(await page.isVisible('#devs .ts-control input'), true);
      assert.deepEqual(await selectedItems(page), []);
      assert.deepEqual(await tabTexts(page), ["Vue d'ensemble"]);
      assert.equal(await prop(page, 'tabs.value'), 'overview');

      // Texts of the cards and controls, as the operator reads them.
      const titles = await page.$$eval('#page-root div', (divs) => divs
        .filter((d) => !d.id && d.style.fontSize === '12px' && d.childNodes.length === 1 && d.firstChild.nodeType === 3)
        .map((d) => d.textContent));
      assert.deepEqual(titles, ['Périphériques', 'Enregistrement live (CSV par carte / par jour)',
        'Réseau (Wi-Fi / broker intégré)', 'Live & Vue', 'Téléchargement', 'Fenêtre live (minutes)',
        'Lissage (points)']);
      // The controls' buttons; the closed "Alarmes" tab's own are not among them.
      const buttons = await page.$$eval('#page-root button:not([role=tab]):not(#alarm-panel button)',
        (bs) => bs.map((b) => [b.id, b.textContent]));
      // The first is the line that folds the controls on a phone (not shown on this screen).
      assert.deepEqual(buttons, [['settings-toggle', 'Réglages ▾'], ['btn-rec', 'Démarrer / Arrêter'], ['btn-refresh', 'Rafraîchir devices'],
        ['btn-clear', 'Vider la vue'], ['btn-reset', 'Reset vue'], ['btn-dl', 'Télécharger CSV (vue)']]);
      assert.equal(await page.getAttribute('#rec-dir', 'placeholder'), "Dossier d'enregistrement racine");
      assert.equal(await page.inputValue('#rec-dir'), path.join(fs.realpathSync(station.dir), 'records'));
      assert.equal(await page.textContent('#rec-state'), IDLE);
      assert.deepEqual(await page.$$eval('#win_min .noUi-value', (vs) => vs.map((v) => v.textContent)),
        ['5', '30', '60', '120', '240', '12 h', '1 j', '7 j', '30 j', '1 an', 'tout']);
      assert.deepEqual(await page.$$eval('#smooth .noUi-value', (vs) => vs.map((v) => v.textContent)),
        ['off', '5', '10', '15', '20']);
      assert.equal(await page.textContent('#smooth .noUi-tooltip'), '1');
      assert.equal(await prop(page, 'win_min.value'), 30);
      assert.equal(await prop(page, 'smooth.value'), 1);

      // The palette and styles, as the browser computed them.
      const look = await page.evaluate(() => {
        const css = (el) => getComputedStyle(el);
        const card = document.getElementById('broker-state').parentElement;
        const row1 = card.parentElement;
        const row2 = document.getElementById('btn-refresh').closest('div[style*="grid"]');
        return {
          page: css(document.getElementById('page-root').firstElementChild).backgroundColor,
          text: css(document.getElementById('page-root').firstElementChild).color,
          font: css(document.getElementById('page-root').firstElementChild).fontFamily,
          card: css(card).backgroundColor,
          cardBorder: css(card).borderTopColor,
          cardRadius: css(card).borderTopLeftRadius,
          accent: css(document.getElementById('broker-state')).color,
          button: css(document.getElementById('btn-dl')).backgroundColor,
          buttonRadius: css(document.getElementById('btn-dl')).borderTopLeftRadius,
          muted: css(document.querySelector('h2').parentElement.nextElementSibling.firstElementChild).color,
          row1: [css(row1).position, css(row1).top, css(row1).zIndex, css(row1).gridTemplateColumns.split(' ').length],
          // The second row sticks 8px under the first (which sticks 8px from the top).
          row2: [css(row2).position, css(row2).top === `${row1.offsetHeight + 16}px` ? 'under row 1' : css(row2).top,
            css(row2).zIndex, css(row2).gridTemplateColumns.split(' ').length],
        };
      });
      assert.deepEqual(look, {
        page: 'rgb(10, 15, 26)',
        text: 'rgb(232, 237, 244)',
        font: 'Inter, system-ui, "Segoe UI", Roboto, Helvetica, Arial',
        card: 'rgb(14, 22, 36)',
        cardBorder: 'rgb(30, 42, 61)',
        cardRadius: '14px',
        accent: 'rgb(76, 201, 240)',
        button: 'rgb(21, 35, 56)',
        buttonRadius: '10px',
        muted: 'rgb(152, 166, 189)',
        row1: ['sticky', '8px', '3', 3],
        row2: ['sticky', 'under row 1', '2', 4],
      });

      const shot = path.join(os.tmpdir(), 'nh3-dashboard-empty.png');
      await page.screenshot({ path: shot, fullPage: true });
      t.diagnostic(`screenshot: ${shot}`);

      // Weight of a first load over the wire (compressed), and the time to the settled page.
      const weight = await page.evaluate(() => {
        const nav = performance.getEntriesByType('navigation')[0];
        const files = performance.getEntriesByType('resource').filter((r) => !r.name.includes('/_handler/'));
        return {
          bytes: nav.transferSize + files.reduce((s, r) => s + r.transferSize, 0),
          files: files.length + 1,
          settledMs: Math.round(window.nh3Station.stats.loadSettledAt),
          contentMs: Math.round(window.nh3Station.stats.firstContentAt),
        };
      });
      t.diagnostic(`first load: ${weight.files} files, ${weight.bytes} bytes over the wire; tab content shown `
        + `${weight.contentMs} ms and page-load handlers settled ${weight.settledMs} ms after navigation `
        + `(test saw ${Date.now() - started} ms)`);
      assert.deepEqual(unexpected(problems), []);
    } finally {
      await context.close();
      await station.stop();
    }
  });

  test('selection and tab order after choosing C then A', async () => {
    const rows = [[pcTime(3), 1000]];
    const station = await startStation({ files: { A: liveFile('A', rows), B: liveFile('B', rows), C: liveFile('C', rows) } });
    const { context, page, problems } = await openPage(browser);
    try {
      await page.goto(station.url);
      await loaded(page);
      // An empty selection at load takes every board of the catalogue.
      await waitFor(async () => (await selectedItems(page)).join() === 'A,B,C', 5000, 'A, B, C selected');
      assert.deepEqual(await tabTexts(page), ["Vue d'ensemble", 'A', 'B', 'C']);
      const options = await page.evaluate(() => window.nh3Station.props()['devs.options']);
      assert.deepEqual(options.map((o) => o.value), ['A', 'B', 'C']);

      // Never empty on the way, so no tick refills the selection.
      await remove(page, 'A');
      await remove(page, 'B');
      await choose(page, 'A');
      await waitFor(async () => (await tabTexts(page)).join() === "Vue d'ensemble,C,A", 3000, 'tabs C, A');
      assert.deepEqual(await selectedItems(page), ['C', 'A']);
      // Two ticks later the order still holds.
      await answeredAfterNow(page, 'refresh_devices_cb', 2);
      assert.deepEqual(await prop(page, 'devs.value'), ['C', 'A']);
      assert.deepEqual(await tabTexts(page), ["Vue d'ensemble", 'C', 'A']);

      // Clicking a tab makes it current; a board that leaves takes its tab with it.
      await page.click('#tabs [role=tab]:nth-child(2)');
      assert.equal(await prop(page, 'tabs.value'), 'C');
      station.removeLive('C');
      await waitFor(async () => (await prop(page, 'tabs.value')) === 'overview', 4000, 'fall back to overview');
      assert.deepEqual(await prop(page, 'devs.value'), ['A']);
      assert.deepEqual(await tabTexts(page), ["Vue d'ensemble", 'A']);
      assert.deepEqual(unexpected(problems), []);
    } finally {
      await context.close();
      await station.stop();
    }
  });

  test('a browser opened for the first time shows every board the simulator plays', async () => {
    const station = await startStation();
    // The quick start's four simulated boards, sending until the test is over.
    const sim = spawn(path.join(path.dirname(STATION_BIN), 'nh3-sim'), ['--boards', '4', '--station', '127.0.0.1',
      '--disc-port', String(station.ports.disc), '--rate', '2', '--duration', '120'], { stdio: 'ignore' });
    const { context, page, problems } = await openPage(browser, { viewport: { width: 390, height: 844 } });
    const boards = ['SIM_01', 'SIM_02', 'SIM_03', 'SIM_04'];
    try {
      await waitFor(() => boards.every((id) => fs.existsSync(path.join(station.dataDir, `live_${id}.csv`))), 15000,
        'four live files');
      await page.goto(station.url);
      await loaded(page);
      await waitFor(async () => (await selectedItems(page)).join() === boards.join(), 5000, 'the four boards selected');
      assert.deepEqual(await tabTexts(page), ["Vue d'ensemble", ...boards]);
      await waitFor(() => page.evaluate(() => document.querySelectorAll('#tab-content h3').length === 24), 10000,
        'four cards');
      assert.deepEqual(unexpected(problems), []);
    } finally {
      sim.kill('SIGKILL');
      await context.close();
      await station.stop();
    }
  });

  test('the window and the station\'s recording survive a reload; the clear mark does not', async () => {
    const station = await startStation({ files: { A: liveFile('A', recentRows(20)) } });
    const { context, page, problems } = await openPage(browser);
    try {
      await page.goto(station.url);
      await loaded(page);

      await page.focus('#win_min .noUi-handle');
      for (let i = 0; i < 18; i += 1) await page.keyboard.press('ArrowRight');  // 30 -> 120 by 5
      await waitFor(async () => (await prop(page, 'win_min.value')) === 120, 3000, 'win_min at 120');

      await page.click('#btn-clear');
      await waitFor(async () => /^\{"A":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d#[0-9a-f]{16}"\}$/
        .test(JSON.stringify(await prop(page, 'clear_after_ts.data'))), 3000, 'the clear mark of board A');
      await page.click('#btn-rec');
      await waitFor(async () => (await prop(page, 'rec_on.data')) === true, 3000, 'recording on');
      assert.match(await page.textContent('#rec-state'), /^🟦 recording → /);

      await page.reload();
      await loaded(page);
      const after = await props(page);
      assert.equal(after['win_min.value'], 120);
      assert.equal(await page.getAttribute('#win_min .noUi-handle', 'aria-valuenow'), '120.0');
      assert.equal(after['clear_after_ts.data'], null);
      // Recording is the station's: the reloaded page shows it still on.
      await waitFor(async () => (await prop(page, 'rec_on.data')) === true, 5000, 'recording shown on after the reload');
      assert.match(await page.textContent('#rec-state'), /^🟦 recording → /);
      const keys = await page.evaluate(() => Object.keys(localStorage).sort());
      assert.deepEqual(keys, ['nh3-station:win_min.value']);
      assert.deepEqual(unexpected(problems), []);
    } finally {
      await context.close();
      await station.stop();
    }
  });

  test('the network line changes to the live line within two ticks and counts an open TCP client', async () => {
    const station = await startStation();
    const client = net.connect(station.ports.tcp, '127.0.0.1');
    await new Promise((resolve, reject) => { client.once('connect', resolve); client.once('error', reject); });
    const { context, page, problems } = await openPage(browser);
    // Every text the network line shows, with the tick of the page when it appeared.
    await page.addInitScript(() => {
      window.brokerTexts = [];
      new MutationObserver(() => {
        const el = document.getElementById('broker-state');
        const last = window.brokerTexts[window.brokerTexts.length - 1];
        if (el && (!last || last.text !== el.textContent)) {
          window.brokerTexts.push({ text: el.textContent, tick: window.nh3Station?.props()['tick.n_intervals'] ?? 0 });
        }
      }).observe(document, { subtree: true, childList: true, characterData: true });
    });
    try {
      await page.goto(station.url);
      const live = /^Broker: WS=0 clients, TCP=1 clients, dernière donnée il y a \d+s$/;
      const seen = await waitFor(async () => {
        const texts = await page.evaluate(() => window.brokerTexts);
        return texts.some((x) => live.test(x.text)) && texts;
      }, 5000, 'the live network line');
      // First the page as built at start-up, then the live line from the first ticks' answers
      // (counted in the page's ticks: a busy machine stretches seconds, not the page's steps).
      assert.equal(seen[0].text, 'Broker: WS=0 clients, TCP=0 clients, aucune donnée réseau');
      const liveTick = seen.find((x) => live.test(x.text)).tick;
      assert.ok(liveTick <= 2, `live line at tick ${liveTick}`);
      assert.deepEqual(unexpected(problems), []);
    } finally {
      client.destroy();
      await context.close();
      await station.stop();
    }
  });

  test('control rows stay in view while a board tab scrolls; chart areas are kept, zoomed and given back', async (t) => {
    const station = await startStation({ files: { A: liveFile('A', recentRows(240)), B: liveFile('B', recentRows(30)) } });
    const { context, page, problems } = await openPage(browser, { viewport: { width: 1400, height: 700 } });
    try {
      await page.goto(station.url);
      await loaded(page);
      await page.click('#tabs [role=tab]:nth-child(2)');
      const clickedAt = Date.now();
      // Generous ceilings: software WebGL on a busy machine takes seconds per tab of charts.
      await page.waitForFunction(() => document.querySelectorAll('#tab-content .chart-area .main-svg').length >= 6,
        null, { timeout: 30000 });
      t.diagnostic(`first board tab: charts drawn ${Date.now() - clickedAt} ms after the click (chart library fetched then)`);
      const charts = await page.$$eval('#tab-content .chart-area', (areas) => areas.length);
      assert.equal(charts, 6);
      const plotlyBytes = await page.evaluate(() => performance.getEntriesByType('resource')
        .filter((r) => r.name.includes('/assets/plotly.js')).reduce((s, r) => s + r.transferSize, 0));
      t.diagnostic(`chart library over the wire: ${plotlyBytes} bytes`);

      // Scroll to the end: both rows stay where they stick, the first above the second.
      await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
      const rows = await page.evaluate(() => {
        const row1 = document.getElementById('broker-state').parentElement.parentElement;
        const row2 = document.getElementById('btn-refresh').closest('div[style*="grid"]');
        const r1 = row1.getBoundingClientRect();
        const r2 = row2.getBoundingClientRect();
        const midX = r1.left + r1.width / 2;
        const overlapY = Math.min(r1.bottom, r2.bottom) - 2;
        const hit = document.elementFromPoint(midX, overlapY);
        const below = document.elementFromPoint(midX, r2.top + 5);
        return {
          scrolled: window.scrollY,
          top1: r1.top,
          bottom1: r1.bottom,
          top2: r2.top,
          inView: r1.bottom > 0 && r2.bottom > 0 && r2.bottom < window.innerHeight,
          firstAbove: row1.contains(hit),
          secondCovers: row1.contains(below) || row2.contains(below),
        };
      });
      assert.ok(rows.scrolled > 500, `page scrolled ${rows.scrolled}px`);
      assert.equal(rows.top1, 8);
      // The second row sticks right under the first, whatever the first row's height.
      assert.equal(rows.top2, rows.bottom1 + 8);
      assert.ok(rows.inView);
      assert.ok(rows.firstAbove, 'the first row lies above the second where they meet');
      assert.ok(rows.secondCovers, 'what scrolls under the rows stays hidden');

      // Zoom the R2 chart by dragging across it; the next ticks keep the zoom.
      await page.evaluate(() => window.scrollTo(0, 0));
      const box = await page.$eval('#tab-content .chart-area .nsewdrag', (el) => {
        const r = el.getBoundingClientRect();
        return { x: r.left, y: r.top, w: r.width, h: r.height };
      });
      const rangeBefore = await page.$eval('#tab-content .chart-area', (el) => el.layout.xaxis.range.slice());
      await page.mouse.move(box.x + box.w * 0.3, box.y + box.h / 2);
      await page.mouse.down();
      await page.mouse.move(box.x + box.w * 0.6, box.y + box.h / 2, { steps: 8 });
      await page.mouse.up();
      const zoomed = await page.$eval('#tab-content .chart-area', (el) => el.layout.xaxis.range.slice());
      assert.notDeepEqual(zoomed, rangeBefore);
      await answeredAfterNow(page, 'render_tab', 2);
      const kept = await page.$eval('#tab-content .chart-area', (el) => el.layout.xaxis.range.slice());
      assert.deepEqual(kept, zoomed);

      // Leaving the tab gives the chart areas back; coming back draws them again.
      await page.click('#tabs [role=tab]:nth-child(1)');
      await page.waitForFunction(() => !document.querySelector('.js-plotly-plot'), null, { timeout: 20000 });
      const backAt = Date.now();
      await page.click('#tabs [role=tab]:nth-child(3)');
      await page.waitForFunction(() => document.querySelectorAll('#tab-content .js-plotly-plot').length === 6,
        null, { timeout: 20000 });
      t.diagnostic(`another board tab: charts drawn ${Date.now() - backAt} ms after the click`);
      assert.deepEqual(unexpected(problems), []);
    } finally {
      await context.close();
      await station.stop();
    }
  });

  test('a board named as markup shows as text in the dropdown, the tab and its card; no script runs', async () => {
    const evil = '<img src=x onerror=alert(1)>';
    const station = await startStation({ files: {
      [evil]: liveFile(evil, recentRows(5)), A: liveFile('A', recentRows(5)), B: liveFile('B', recentRows(5)) } });
    const { context, page, problems } = await openPage(browser);
    const dialogs = [];
    page.on('dialog', async (d) => { dialogs.push(d.message()); await d.dismiss(); });
    try {
      await page.goto(station.url);
      await loaded(page);
      // "<" sorts before "A": the markup board is the first of the three selected.
      await waitFor(async () => (await selectedItems(page)).length === 3, 5000, 'three boards selected');
      const itemTexts = await page.$$eval('#devs .ts-control .item', (items) => items.map((i) => i.firstChild.textContent));
      assert.deepEqual(itemTexts, [evil, 'A', 'B']);
      assert.deepEqual(await tabTexts(page), ["Vue d'ensemble", evil, 'A', 'B']);
      // Out of the selection, it is an option of the open dropdown; chosen again, an item.
      await remove(page, evil);
      await page.click('#devs .ts-control');
      const offered = await page.$$eval('#devs .ts-dropdown .option', (os) => os.map((o) => o.textContent));
      assert.deepEqual(offered, [evil]);
      await page.click(`#devs .ts-dropdown .option:nth-child(1)`);
      await page.keyboard.press('Escape');
      await waitFor(async () => (await tabTexts(page)).join('|') === `Vue d'ensemble|A|B|${evil}`, 3000, 'its tab again');
      // The overview shows its card (its content comes from the station as a tree of texts).
      await waitFor(() => page.evaluate((id) => document.getElementById('tab-content').textContent.includes(id), evil),
        5000, 'the card');
      await answeredAfterNow(page, 'render_tab', 1);
      assert.equal(await page.evaluate(() => document.querySelectorAll('img').length), 0);
      assert.deepEqual(dialogs, []);
      assert.deepEqual(unexpected(problems), []);
    } finally {
      await context.close();
      await station.stop();
    }
  });

  test('handler contract: one call at a time, failures change nothing, answers trigger, saved tab checked at load', async (t) => {
    const station = await startStation({ files: { A: liveFile('A', recentRows(10)), B: liveFile('B', recentRows(10)) } });
    const { context, page, problems } = await openPage(browser);
    try {
      // A slow device refresh: ticks keep coming, but never a second call while one is under way.
      let inFlight = 0;
      let most = 0;
      let slow = true;
      let buildTabsCalls = 0;
      await page.route('**/_handler/refresh_devices_cb', async (route) => {
        inFlight += 1;
        most = Math.max(most, inFlight);
        if (slow) await sleep(2200);
        try { await route.continue(); } catch { /* the page went on meanwhile */ } finally { inFlight -= 1; }
      });
      let refreshAnswered = 0;
      page.on('request', (r) => { if (r.url().endsWith('/_handler/build_tabs')) buildTabsCalls += 1; });
      page.on('requestfinished', (r) => { if (r.url().endsWith('/_handler/refresh_devices_cb')) refreshAnswered += 1; });
      // The network line fails: it keeps its start-up text.
      await page.route('**/_handler/refresh_broker_card', (route) => route.fulfill({ status: 500, body: 'down' }));

      await page.goto(station.url);
      await loaded(page);
      // Two slow answers: ticks came all along (each call outlasts two of them).
      await waitFor(() => refreshAnswered >= 2, 15000, 'two slow refresh answers');
      assert.equal(most, 1, 'never two refresh calls at once');
      assert.ok(refreshAnswered >= 2, `refresh answered ${refreshAnswered} times`);
      assert.equal(await page.textContent('#broker-state'), 'Broker: WS=0 clients, TCP=0 clients, aucune donnée réseau');
      // Each answer sets the same selection again, and each one calls build_tabs.
      assert.ok(buildTabsCalls >= refreshAnswered - 1, `build_tabs ${buildTabsCalls}, refresh answers ${refreshAnswered}`);
      slow = false;
      await waitFor(() => inFlight === 0, 5000, 'the slow call to end');
      await page.unroute('**/_handler/refresh_devices_cb');
      await page.unroute('**/_handler/refresh_broker_card');

      // A saved current tab whose board is no longer selected falls back to the overview at load.
      await page.evaluate(() => {
        localStorage.setItem('nh3-station:devs.value', JSON.stringify(['B']));
        localStorage.setItem('nh3-station:tabs.value', JSON.stringify('A'));
      });
      await page.reload();
      await loaded(page);
      assert.deepEqual(await prop(page, 'devs.value'), ['B']);
      assert.equal(await prop(page, 'tabs.value'), 'overview');
      assert.deepEqual(await tabTexts(page), ["Vue d'ensemble", 'B']);
      assert.equal(await page.$eval('#tabs [aria-selected=true]', (b) => b.textContent), "Vue d'ensemble");

      // The round trip of the tick's calls, as the page measured them.
      await answeredAfterNow(page, 'render_tab', 3);
      const timing = await page.evaluate(() => {
        const by = {};
        for (const c of window.nh3Station.stats.calls) {
          if (!c.ok) continue;
          (by[c.name] ||= []).push(c.ms);
        }
        const median = (xs) => { const s = xs.slice().sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
        const calls = Object.fromEntries(Object.entries(by).map(([k, v]) => [k, [v.length, median(v).toFixed(1)]]));
        // The browser's own view of the same requests: from sending to the last byte of the answer.
        const wire = performance.getEntriesByType('resource').filter((r) => r.name.includes('/_handler/'))
          .map((r) => r.responseEnd - r.requestStart);
        return { calls, wireMedianMs: wire.length ? median(wire).toFixed(1) : null };
      });
      t.diagnostic(`handler round trips [calls, median ms]: ${JSON.stringify(timing)}`);

      // A file handed to `download` is saved by the browser.
      const [file] = await Promise.all([page.waitForEvent('download', { timeout: 5000 }), page.click('#btn-dl')]);
      assert.match(file.suggestedFilename(), /^NH3_view_B_\d{8}_\d{6}\.csv$/);
      const saved = fs.readFileSync(await file.path(), 'utf8');
      assert.ok(saved.startsWith('deviceId,t_pc,ts_ms,'), saved.slice(0, 80));

      assert.deepEqual(unexpected(problems, ['status of 500']), []);
    } finally {
      await context.close();
      await station.stop();
    }
  });
});
