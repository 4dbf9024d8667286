// Recording and the view download, driven through the page in headless Chromium against the
// real station: the button switches the state line, record files grow while a board sends over
// TCP and stop growing when recording is off; the download button saves the view's bytes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {
  startStation, launchBrowser, openPage, waitFor, sleep, liveFile, pcTime,
} from './helpers/station.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const IDLE = '\u23f9\ufe0f idle';
// NH3 last: empty for boards without calibration.
const VIEW_HEADER = 'deviceId,t_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,p_hpa,vbat,soc,nh3_ppm';

function localDate(d = new Date()) {
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}${p(d.getMonth() + 1)}${p(d.getDate())}`;
}

function sizeOf(file) {
  try { return fs.statSync(file).size; } catch { return -1; }
}

// A board streaming one reading per `everyMs` over TCP until stopped.
async function streamReadings(port, id, everyMs = 150) {
  const socket = net.connect(port, '127.0.0.1');
  await new Promise((resolve, reject) => { socket.once('connect', resolve); socket.once('error', reject); });
  let ts = 1000;
  const timer = setInterval(() => {
    ts += 1;
    socket.write(JSON.stringify({
      deviceId: id, ts_ms: ts, freq_hz: 10000, r2_ohm: 1000 + ts, t_c: 21.5, rh_pct: 40, p_hpa: 1010, vbat: 3.9, soc: 80,
    }) + '\n');
  }, everyMs);
  return { stop() { clearInterval(timer); socket.destroy(); } };
}

test('the button switches recording; record files grow while on and stop growing when off', async () => {
  const station = await startStation();
  const records = fs.mkdtempSync(path.join(os.tmpdir(), 'nh3-records-'));
  const { context, page, problems } = await openPage(browser);
  let board;
  try {
    board = await streamReadings(station.ports.tcp, 'REC_BR');
    await waitFor(() => fs.existsSync(path.join(station.dataDir, 'live_REC_BR.csv')), 5000, 'the live file');
    await page.goto(station.url);
    await waitFor(() => page.evaluate(() => (window.nh3Station?.props()['devs.value'] || []).includes('REC_BR')),
      10000, 'the board selected');

    await page.fill('#rec-dir', path.join(records, 'day'));
    assert.equal((await page.textContent('#rec-state')).trim(), IDLE);
    await page.click('#btn-rec');
    await waitFor(async () => (await page.textContent('#rec-state')).trim() === `\u{1f7e6} recording \u2192 ${path.join(records, 'day')}`,
      5000, 'the recording state line');

    const file = path.join(records, 'day', 'REC_BR', `${localDate()}_REC_BR.csv`);
    await waitFor(() => sizeOf(file) > 0, 10000, 'the record file');
    const first = sizeOf(file);
    await waitFor(() => sizeOf(file) > first, 10000, 'the record file to grow');
    const lines = fs.readFileSync(file, 'utf8').split('\n');
    assert.equal(lines[0], 't_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,p_hpa,vbat,soc,deviceId');
    assert.match(lines[1], /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d+,10000,\d+,21\.5,40,1010,3\.9,80,REC_BR$/);

    await page.click('#btn-rec');
    await waitFor(async () => (await page.textContent('#rec-state')).trim() === IDLE, 5000, 'the idle state line');
    await sleep(1500);  // a step already under way when the button was pressed may still land
    const stopped = sizeOf(file);
    const liveBefore = sizeOf(path.join(station.dataDir, 'live_REC_BR.csv'));
    await sleep(3000);
    assert.ok(sizeOf(path.join(station.dataDir, 'live_REC_BR.csv')) > liveBefore, 'the board kept sending');
    assert.equal(sizeOf(file), stopped, 'no rows recorded while off');

    // Every copied row stands once: device times rise strictly down the file.
    const ts = fs.readFileSync(file, 'utf8').trim().split('\n').slice(1).map((l) => Number(l.split(',')[1]));
    for (let i = 1; i < ts.length; i += 1) assert.ok(ts[i] > ts[i - 1], `row ${i} repeats or goes back: ${ts[i]}`);
    assert.deepEqual(problems, []);
  } finally {
    board?.stop();
    await context.close();
    await station.stop();
    fs.rmSync(records, { recursive: true, force: true });
  }
});

test('the download button saves the view as a CSV file', async () => {
  const a = [[pcTime(50), 100, 1000], [pcTime(30), 101, 1001], [pcTime(10), 102, 1002]];
  const b = [[pcTime(40), 7, 2000], [pcTime(20), 8, 2001]];
  const old = [[pcTime(45 * 60), 1, 5]];  // outside the 30-minute window
  const station = await startStation({ files: { DL_A: liveFile('DL_A', [...old, ...a]), DL_B: liveFile('DL_B', b) } });
  const { context, page, problems } = await openPage(browser);
  try {
    await page.goto(station.url);
    await waitFor(() => page.evaluate(() => {
      const devs = window.nh3Station?.props()['devs.value'] || [];
      return devs.length === 2 ? devs : null;
    }), 10000, 'the two boards selected');
    const devs = await page.evaluate(() => window.nh3Station.props()['devs.value']);

    const [download] = await Promise.all([page.waitForEvent('download', { timeout: 10000 }), page.click('#btn-dl')]);
    assert.match(download.suggestedFilename(), new RegExp(`^NH3_view_${devs.join('-')}_\\d{8}_\\d{6}\\.csv$`));
    const bytes = fs.readFileSync(await download.path());

    const row = (id, [tpc, ts, r2]) => `${id},${tpc.replace('T', ' ')},${ts},10000,${r2},21.5,40,1010,3.9,80,`;
    const expected = [VIEW_HEADER, row('DL_A', a[0]), row('DL_B', b[0]), row('DL_A', a[1]), row('DL_B', b[1]),
      row('DL_A', a[2])].join('\n') + '\n';
    assert.equal(bytes.toString('utf8'), expected);
    assert.ok(bytes.equals(Buffer.from(expected, 'utf8')), 'no byte-order mark, nothing added');
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    await station.stop();
  }
});
