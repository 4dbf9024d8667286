// The page's alarms: the red bar appears after a low battery reading, the board's card shows the
// alarm, "Acquitter" from a second page acknowledges it for both, and the rules edited in the
// "Alarmes" panel are taken by the station (its file changes and a new reading fires by them).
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

test('the alarm bar, the card, an acknowledgement from a second page and the rules panel', async () => {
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

  // The rules panel: the battery threshold raised to 50 % (ending above 55 %), taken by the station.
  await first.page.click('#btn-alarms');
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
  // The journal lists the changes, newest first.
  await first.page.click('#btn-alarms');
  await first.page.click('#btn-alarms');
  await waitFor(async () => (await first.page.locator('#alarm-journal-rows tr').count()) >= 2, 10000, 'the journal');

  // A bad text is refused with the station's reason, and the rules in force stay.
  await first.page.fill('#alarm-rules', '{"rules": [{"name": "x", "value": "soc"}]}');
  await first.page.click('#btn-alarm-rules-save');
  await waitFor(async () => /Refusé: règle « x », champ « above »/.test(await first.page.textContent('#alarm-rules-msg')),
    10000, 'the refusal');
  assert.equal(JSON.parse(fs.readFileSync(path.join(station.dataDir, 'alarms.json'), 'utf8')).rules.length, 4);
  assert.deepEqual([...first.problems, ...second.problems], []);
});
