// The page's alarms: the red bar appears after a low battery reading, the board's card shows the
// alarm, "Acquitter" from a second page acknowledges it for both, and the rules edited in the
// "Alarmes" tab, beside the boards' tabs, are taken by the station (its file changes and a new
// reading fires by them); the tab shows the journal, and a board's tab brings the boards back.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

import { launchBrowser, openPage, startStation, waitFor } from './helpers/station.mjs';

let station;
let browser;

before(async () => {
  station = await startStation();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await station?.stop();
});

// One reading over the boards' TCP intake, as a board sends it.
function sendReading(reading) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(station.ports.tcp, '127.0.0.1', () => {
      socket.end(JSON.stringify(reading) + '\n', resolve);
    });
    socket.on('error', reject);
  });
}

const barText = (page) => page.evaluate(() => {
  const bar = document.getElementById('alarm-bar');
  return bar && !bar.hidden ? bar.textContent : '';
});

const tabState = (page) => page.evaluate(() => ({
  besideBoards: document.getElementById('btn-alarms')?.parentElement === document.getElementById('tabs')?.parentElement,
  selected: document.getElementById('btn-alarms')?.getAttribute('aria-selected'),
  panel: !document.getElementById('alarm-panel').hidden,
  content: !document.getElementById('tab-content').hidden,
}));

test('the alarm bar, the card, an acknowledgement from a second page and the rules tab', async () => {
  const first = await openPage(browser);
  const second = await openPage(browser);
  await first.page.goto(station.url);
  await second.page.goto(station.url);

  // The default rules: a battery below 15 % fires at once.
  await sendReading({ deviceId: 'B1', ts_ms: 1, soc: 10 });
  await waitFor(async () => /B1 « Batterie faible » 10 %/.test(await barText(first.page)), 10000, 'the alarm bar');
  await waitFor(async () => /⚠ Batterie faible: 10 %/.test(await first.page.textContent('#tab-content')), 15000,
    'the alarm on the card');

  // Acknowledged from the second page: both show it acknowledged, still firing.
  await waitFor(async () => /Batterie faible/.test(await barText(second.page)), 10000, 'the bar on the second page');
  await second.page.click('#alarm-bar .alarm-ack');
  await waitFor(async () => /\(acquittée\)/.test(await barText(first.page)), 10000, 'the acknowledgement');
  assert.equal(await first.page.locator('#alarm-bar .alarm-ack').count(), 0);

  // The "Alarmes" tab, beside the boards' tabs, in place of the boards' content; the bar stays.
  assert.deepEqual(await tabState(first.page), { besideBoards: true, selected: 'false', panel: false, content: true });
  await first.page.click('#btn-alarms');
  assert.deepEqual(await tabState(first.page), { besideBoards: true, selected: 'true', panel: true, content: false });
  assert.match(await barText(first.page), /Batterie faible/);

  // The rules: the battery threshold raised to 50 % (ending above 55 %), taken by the station.
  await waitFor(async () => /Batterie faible/.test(await first.page.inputValue('#alarm-rules')), 10000, 'the rules');
  const rules = JSON.parse(await first.page.inputValue('#alarm-rules'));
  Object.assign(rules.rules.find((r) => r.name === 'Batterie faible'), { below: 50, clear_above: 55 });
  await first.page.fill('#alarm-rules', JSON.stringify(rules, null, 2));
  await first.page.click('#btn-alarm-rules-save');
  await waitFor(async () => (await first.page.textContent('#alarm-rules-msg')) === 'Règles enregistrées.', 10000,
    'the rules saved');
  const file = JSON.parse(fs.readFileSync(path.join(station.dataDir, 'alarms.json'), 'utf8'));
  assert.equal(file.rules.find((r) => r.name === 'Batterie faible').below, 50);
  await sendReading({ deviceId: 'B2', ts_ms: 1, soc: 40 });
  await waitFor(async () => /B2 « Batterie faible » 40 %/.test(await barText(second.page)), 10000,
    'an alarm by the new threshold');
  // The journal, read again while the tab is open, lists the changes, newest first.
  await waitFor(async () => (await first.page.locator('#alarm-journal-rows tr').count()) >= 3, 10000, 'the journal');
  const journal = await first.page.$$eval('#alarm-journal-rows tr', (rows) => rows.map((r) => r.textContent));
  assert.match(journal[0], /B2Batterie faiblefiring40/);
  assert.match(journal.at(-1), /B1Batterie faiblefiring10/);

  // A bad text is refused with the station's reason, and the rules in force stay.
  await first.page.fill('#alarm-rules', '{"rules": [{"name": "x", "value": "soc"}]}');
  await first.page.click('#btn-alarm-rules-save');
  await waitFor(async () => /Refusé: règle « x », champ « above »/.test(await first.page.textContent('#alarm-rules-msg')),
    10000, 'the refusal');
  assert.equal(JSON.parse(fs.readFileSync(path.join(station.dataDir, 'alarms.json'), 'utf8')).rules.length, 4);

  // A board's tab brings the boards' content back.
  await first.page.click('#tabs .nh3-tab');
  assert.deepEqual(await tabState(first.page), { besideBoards: true, selected: 'false', panel: false, content: true });
  await waitFor(async () => /B1/.test(await first.page.textContent('#tab-content')), 10000, 'the cards again');
  assert.deepEqual([...first.problems, ...second.problems], []);
});
