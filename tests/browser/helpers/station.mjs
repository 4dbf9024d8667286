// Browser-test helpers: the real station started from a folder of its own on free ports, and
// Debian's chromium driven headless by playwright-core with a fresh profile.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..', '..', '..');

export const STATION_BIN = process.env.NH3_STATION_BIN || path.join(repo, 'dist', 'nh3-station');
export const CHROMIUM = process.env.NH3_CHROMIUM || '/usr/bin/chromium';
export const LIVE_HEADER = 't_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,p_hpa,vbat,soc,deviceId,src';

// A port below the kernel's ephemeral range (32768 and up), so the browser's own client
// sockets never take it between this choice and the station's bind; checked on every interface,
// as the station binds it.
function canListen(port) {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.once('error', () => resolve(false));
    srv.listen(port, '0.0.0.0', () => srv.close(() => resolve(true)));
  });
}

export async function freePort() {
  for (let attempt = 0; attempt < 200; attempt++) {
    const port = 20000 + Math.floor(Math.random() * 12000);
    if (await canListen(port)) return port;
  }
  throw new Error('no free port between 20000 and 32000');
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `check` every 25 ms until it gives a truthy value or the time is up.
export async function waitFor(check, timeoutMs = 5000, what = 'condition') {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

function canConnect(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

// A live file's text: the header and one row per reading [t_pc, ts_ms, r2_ohm].
export function liveFile(id, rows = []) {
  const lines = [LIVE_HEADER];
  for (const [tpc, ts, r2 = 1000] of rows) lines.push(`${tpc},${ts},10000,${r2},21.5,40,1010,3.9,80,${id},ws`);
  return lines.join('\n') + '\n';
}

// Local time as a live file writes it, `secondsAgo` before now.
export function pcTime(secondsAgo = 0) {
  const d = new Date(Date.now() - secondsAgo * 1000);
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

// Starts the station with the given live files ({id: text}) already in its data folder and the
// given extra variables. `through` runs it through another program (["/usr/sbin/ip", "netns",
// "exec", "<ns>"] runs it in a network namespace); `waitReady(station)` then says when it serves,
// where this process cannot reach its 127.0.0.1. `program` is the build to run (benchmarks
// compare two).
export async function startStation({ files = {}, env = {}, through = [], waitReady = null, program = STATION_BIN } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'nh3-browser-'));
  const exe = path.join(dir, 'nh3-station');
  fs.copyFileSync(program, exe);
  fs.chmodSync(exe, 0o755);
  const dataDir = path.join(dir, 'data');
  fs.mkdirSync(dataDir);
  for (const [id, text] of Object.entries(files)) fs.writeFileSync(path.join(dataDir, `live_${id}.csv`), text);
  fs.mkdirSync(path.join(dir, 'empty-path'));

  const ports = {};
  for (const name of ['dash', 'ws', 'tcp', 'disc']) {
    let p;
    do p = await freePort(); while (Object.values(ports).includes(p));
    ports[name] = p;
  }
  let proc;
  let exited = true;
  let exitPromise = Promise.resolve();
  const launch = async () => {
    const out = fs.openSync(path.join(dir, 'stdout.txt'), 'a');
    const err = fs.openSync(path.join(dir, 'stderr.txt'), 'a');
    const [program, ...args] = through.length ? [...through, exe] : [exe];
    proc = spawn(program, args, {
      cwd: dir,
      env: {
        PATH: path.join(dir, 'empty-path'),  // no browser gets opened
        DASH_PORT: String(ports.dash),
        WS_PORT: String(ports.ws),
        TCP_PORT: String(ports.tcp),
        DISC_PORT: String(ports.disc),
        ...env,
      },
      stdio: ['ignore', out, err],
    });
    fs.closeSync(out);
    fs.closeSync(err);
    exited = false;
    exitPromise = new Promise((resolve) => proc.once('exit', () => { exited = true; resolve(); }));
    station.pid = proc.pid;
    if (waitReady) await waitReady(station);
    else await waitFor(() => canConnect(ports.dash), 10000, 'the dashboard port');
  };
  // Ends the process by its id: SIGTERM, then SIGKILL if it lingers.
  const end = async (signal = 'SIGTERM') => {
    if (exited) return;
    process.kill(proc.pid, signal);
    await Promise.race([exitPromise, sleep(2000)]);
    if (!exited) {
      process.kill(proc.pid, 'SIGKILL');
      await Promise.race([exitPromise, sleep(2000)]);
    }
  };

  const station = {
    dir,
    dataDir,
    ports,
    pid: null,
    url: `http://127.0.0.1:${ports.dash}/`,
    writeLive(id, text) { fs.writeFileSync(path.join(dataDir, `live_${id}.csv`), text); },
    appendLive(id, text) { fs.appendFileSync(path.join(dataDir, `live_${id}.csv`), text); },
    removeLive(id) { fs.rmSync(path.join(dataDir, `live_${id}.csv`), { force: true }); },
    // Kills the station at once, keeping its folder; restart() starts it again on the same ports.
    kill: () => end('SIGKILL'),
    restart: launch,
    async stop() {
      await end();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  try {
    await launch();
  } catch (e) {
    await station.stop();
    throw e;
  }
  return station;
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--no-first-run',
      '--disable-component-update', '--disable-sync', '--enable-unsafe-swiftshader', '--use-angle=swiftshader',
    ],
  });
}

// A page in a fresh context (its own storage), failing the test on any page error.
export async function openPage(browser, { viewport = { width: 1400, height: 900 } } = {}) {
  const context = await browser.newContext({ viewport, acceptDownloads: true });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
  return { context, page, problems };
}

// Waits until the tab shows its six chart areas, each drawn by the chart library.
export async function sixChartsDrawn(page, timeout = 30000) {
  await page.waitForFunction(() => {
    const areas = document.querySelectorAll('#tab-content .chart-area');
    return areas.length === 6 && [...areas].every((a) => a._fullData && a.querySelector('.main-svg'));
  }, null, { timeout });
}
