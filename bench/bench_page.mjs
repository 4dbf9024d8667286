// The page in a browser without a graphics card (headless Chromium, software WebGL), two builds
// of the station side by side in one run: one board tab over a 240-minute window of a board that
// reads once a second (14,400 rows, 3,000 points per trace) while a row is appended every second.
//
//   node bench/bench_page.mjs <before-program> [<after-program>] [--runs N] [--seconds S] [--boards B]
//
// With --boards B (default 1), B such boards are selected and the first one's tab is open.
// <after-program> defaults to dist/nh3-station. For each build, alternating, N runs (default 2):
// start the station on free ports with the board's live file, open the page at 1400 x 900 on the
// overview, let it settle, click the board's tab, and then measure for S seconds (default 20):
//   - first charts: from the click to the first drawn chart of the tab;
//   - main thread busy: the processor time of the page's main thread (the renderer's main thread,
//     read from /proc) as a share of one core, while the tab is open; beside it the share of wall
//     time the main thread spent in tasks (CDP Performance.getMetrics TaskDuration), which also
//     counts the time a task waits for a processor on a busy machine;
//   - bytes per tick: bytes on the wire (headers and compressed bodies) of all handler calls,
//     per period of the tick;
//   - drawing per tick: the time the page spent in the chart library's draw calls, per tick.
// Medians per build, then the ratios after / before. Times are of this machine; only the ratios
// measured in the same run mean much.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

import { freePort, sleep } from '../tests/browser/helpers/station.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..');
const CHROMIUM = process.env.NH3_CHROMIUM || '/usr/bin/chromium';
const HEADER = 't_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,p_hpa,vbat,soc,deviceId,src';
const boardId = (b) => (b === 0 ? 'BENCH_A' : `BENCH_${String(b).padStart(2, '0')}`);
const WINDOW_MIN = 240;

function parseArgs(argv) {
  const opts = { programs: [], runs: 2, seconds: 20, boards: 1 };
  for (let i = 0; i < argv.length; i += 1) {
    if (argv[i] === '--runs') opts.runs = Number(argv[++i]);
    else if (argv[i] === '--seconds') opts.seconds = Number(argv[++i]);
    else if (argv[i] === '--boards') opts.boards = Number(argv[++i]);
    else opts.programs.push(path.resolve(argv[i]));
  }
  if (opts.programs.length === 0) {
    console.error('usage: node bench/bench_page.mjs <before-program> [<after-program>] [--runs N] [--seconds S]');
    process.exit(2);
  }
  if (opts.programs.length === 1) opts.programs.push(path.join(repo, 'dist', 'nh3-station'));
  return opts;
}

const pad = (n) => String(n).padStart(2, '0');
function pcTime(ms) {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}:`
    + pad(d.getSeconds());
}

// One reading a second, with the precision boards send and slow drifts plus noise.
function row(ms, i, board) {
  const noise = (k) => Math.sin(i * 12.9898 + k * 78.233) * 43758.5453 % 1;
  const r2 = 39_000 + 800 * Math.sin(i / 900) + 30 * noise(1);
  const f = 10_500 + 40 * Math.sin(i / 700) + 3 * noise(2);
  const t = 21 + 2 * Math.sin(i / 3000) + 0.05 * noise(3);
  const rh = 45 + 5 * Math.sin(i / 2500) + 0.2 * noise(4);
  const p = 1012 + 3 * Math.sin(i / 5000) + 0.1 * noise(5);
  const vbat = 4.1 - i * 0.00002 + 0.002 * noise(6);
  const soc = Math.round(95 - i * 0.002);
  return `${pcTime(ms)},${100_000 + i * 1000},${f.toFixed(2)},${r2.toFixed(1)},${t.toFixed(2)},${rh.toFixed(1)},`
    + `${p.toFixed(1)},${vbat.toFixed(3)},${soc},${board},ws`;
}

async function startStation(program, dir, boards) {
  const exe = path.join(dir, 'nh3-station');
  fs.copyFileSync(program, exe);
  fs.chmodSync(exe, 0o755);
  const data = path.join(dir, 'data');
  fs.mkdirSync(data);
  fs.mkdirSync(path.join(dir, 'empty-path'));
  const now = Date.now();
  const rows = WINDOW_MIN * 60;
  const ids = Array.from({ length: boards }, (_, b) => boardId(b));
  for (const id of ids) {
    const lines = [HEADER];
    for (let i = 0; i < rows; i += 1) lines.push(row(now - (rows - i) * 1000, i, id));
    fs.writeFileSync(path.join(data, `live_${id}.csv`), lines.join('\n') + '\n');
  }

  const ports = [];
  while (ports.length < 4) {
    const p = await freePort();
    if (!ports.includes(p)) ports.push(p);
  }
  const proc = spawn(exe, [], {
    cwd: dir,
    env: {
      PATH: path.join(dir, 'empty-path'),
      DASH_PORT: String(ports[0]), WS_PORT: String(ports[1]), TCP_PORT: String(ports[2]), DISC_PORT: String(ports[3]),
    },
    stdio: 'ignore',
  });
  const exited = new Promise((r) => proc.once('exit', r));
  for (let i = 0; i < 200; i += 1) {
    const ok = await new Promise((resolve) => {
      const s = net.connect(ports[0], '127.0.0.1');
      s.once('connect', () => { s.destroy(); resolve(true); });
      s.once('error', () => resolve(false));
    });
    if (ok) break;
    await sleep(50);
  }
  let next = rows;
  const appender = setInterval(() => {
    for (const id of ids) fs.appendFileSync(path.join(data, `live_${id}.csv`), row(Date.now(), next, id) + '\n');
    next += 1;
  }, 1000);
  return {
    url: `http://127.0.0.1:${ports[0]}/`,
    async stop() {
      clearInterval(appender);
      proc.kill('SIGTERM');
      await Promise.race([exited, sleep(3000)]);
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
    },
  };
}

// Processor seconds of the main threads of the browser's page processes (Linux /proc).
const CLOCK_TICKS = 100;
async function rendererMainCpu(browserCdp) {
  const { processInfo } = await browserCdp.send('SystemInfo.getProcessInfo');
  let ticks = 0;
  for (const p of processInfo) {
    if (p.type !== 'renderer') continue;
    try {
      const stat = fs.readFileSync(`/proc/${p.id}/task/${p.id}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      ticks += Number(fields[11]) + Number(fields[12]);  // utime, stime
    } catch { /* the process ended meanwhile */ }
  }
  return ticks / CLOCK_TICKS;
}

// Processor seconds of the page and GPU processes, all their threads: software WebGL draws in the
// GPU process, so this is what drawing costs the machine whichever way it is done.
async function pageProcessesCpu(browserCdp) {
  const { processInfo } = await browserCdp.send('SystemInfo.getProcessInfo');
  return processInfo.filter((p) => p.type === 'renderer' || p.type === 'GPU').reduce((s, p) => s + p.cpuTime, 0);
}

async function oneRun(browser, program, seconds, boards) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'nh3-bench-page-'));
  const station = await startStation(program, dir, boards);
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  try {
    // The board tab's window and the selection, as an operator left them.
    await context.addInitScript(([ids, minutes]) => {
      localStorage.setItem('nh3-station:devs.value', JSON.stringify(ids));
      localStorage.setItem('nh3-station:win_min.value', JSON.stringify(minutes));
    }, [Array.from({ length: boards }, (_, b) => boardId(b)), WINDOW_MIN]);
    const page = await context.newPage();
    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable');
    await cdp.send('Network.enable');
    const handlerRequests = new Set();
    let handlerBytes = 0;
    let counting = false;
    cdp.on('Network.requestWillBeSent', (e) => {
      if (e.request.url.includes('/_handler/')) handlerRequests.add(e.requestId);
    });
    cdp.on('Network.loadingFinished', (e) => {
      if (counting && handlerRequests.has(e.requestId)) handlerBytes += e.encodedDataLength;
    });

    await page.goto(station.url);
    await page.waitForFunction(() => window.nh3Station && window.nh3Station.stats.loadSettledAt !== null, null,
      { timeout: 60000 });
    await page.waitForSelector(`#tabs [role=tab]:nth-child(2)`, { timeout: 20000 });
    await sleep(7000);  // the overview settles (and an idle page may fetch the chart library)

    const clickedAt = await page.evaluate(() => performance.now());
    await page.click('#tabs [role=tab]:nth-child(2)');
    const drawnAt = await page.waitForFunction(() => {
      const area = document.querySelector('#tab-content .chart-area');
      return area && area._fullData && area._fullData.length && area.querySelector('.main-svg')
        ? performance.now() : null;
    }, null, { timeout: 120000, polling: 20 }).then((h) => h.jsonValue());
    const firstChartsMs = drawnAt - clickedAt;
    // Where that time went: waiting for the tick's render_tab call, the call, and drawing.
    const parts = await page.evaluate((at) => {
      const c = window.nh3Station.stats.calls.find((x) => x.name === 'render_tab' && x.at >= at && x.ok);
      return c ? { wait: c.at - at, call: c.ms } : null;
    }, clickedAt);

    const metric = async () => {
      const { metrics } = await cdp.send('Performance.getMetrics');
      return Object.fromEntries(metrics.map((m) => [m.name, m.value]));
    };
    await sleep(2000);  // past the first draws
    const tick = () => page.evaluate(() => window.nh3Station.props()['tick.n_intervals']);
    const browserCdp = await browser.newBrowserCDPSession();
    const cpu0 = await rendererMainCpu(browserCdp);
    const all0 = await pageProcessesCpu(browserCdp);
    const m0 = await metric();
    const t0 = await tick();
    const drawMs = () => page.evaluate(() => window.nh3Station.stats.chartDrawMs);
    const d0 = await drawMs();
    counting = true;
    handlerBytes = 0;
    const wall0 = Date.now();
    await sleep(seconds * 1000);
    const m1 = await metric();
    const cpu1 = await rendererMainCpu(browserCdp);
    const all1 = await pageProcessesCpu(browserCdp);
    const t1 = await tick();
    const d1 = await drawMs();
    counting = false;
    const wall = (Date.now() - wall0) / 1000;
    const busy = (cpu1 - cpu0) / wall;
    const taskShare = (m1.TaskDuration - m0.TaskDuration) / wall;
    const pageCpu = (all1 - all0) / wall;
    const ticks = Math.max(1, t1 - t0);
    const mode = await page.evaluate(() => window.nh3Station.stats.chartMode || 'webgl');
    return {
      firstChartsMs, parts, busy, taskShare, pageCpu, bytesPerTick: handlerBytes / ticks, drawPerTick: (d1 - d0) / ticks,
      ticks, mode, load: os.loadavg()[0],
    };
  } finally {
    await context.close();
    await station.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const median = (xs) => {
  const s = xs.slice().sort((a, b) => a - b);
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--no-first-run',
      '--disable-component-update', '--disable-sync', '--enable-unsafe-swiftshader', '--use-angle=swiftshader'],
  });
  const results = opts.programs.map(() => []);
  try {
    for (let r = 0; r < opts.runs; r += 1) {
      for (let p = 0; p < opts.programs.length; p += 1) {
        const res = await oneRun(browser, opts.programs[p], opts.seconds, opts.boards);
        results[p].push(res);
        const parts = res.parts ? ` (tick wait ${res.parts.wait.toFixed(0)} ms, call ${res.parts.call.toFixed(0)} ms)` : '';
        console.log(`run ${r + 1} ${p === 0 ? 'before' : 'after '}: first charts ${res.firstChartsMs.toFixed(0)} ms${parts}, `
          + `main thread busy ${(100 * res.busy).toFixed(1)} % of a core `
          + `(in tasks ${(100 * res.taskShare).toFixed(1)} % of the time; page and GPU processes `
          + `${(100 * res.pageCpu).toFixed(1)} % of a core), ${(res.bytesPerTick / 1024).toFixed(1)} KB per tick, `
          + `drawing ${res.drawPerTick.toFixed(0)} ms per tick `
          + `over ${res.ticks} ticks (${res.mode}; machine load ${res.load.toFixed(1)})`);
      }
    }
  } finally {
    await browser.close();
  }
  const summary = results.map((rs) => ({
    firstChartsMs: median(rs.map((x) => x.firstChartsMs)),
    busy: median(rs.map((x) => x.busy)),
    taskShare: median(rs.map((x) => x.taskShare)),
    pageCpu: median(rs.map((x) => x.pageCpu)),
    kbPerTick: median(rs.map((x) => x.bytesPerTick)) / 1024,
    drawPerTick: median(rs.map((x) => x.drawPerTick)),
  }));
  const [b, a] = summary;
  console.log('');
  console.log('                          before      after   after/before');
  console.log(`first charts (ms)     ${b.firstChartsMs.toFixed(0).padStart(10)} ${a.firstChartsMs.toFixed(0).padStart(10)}`
    + `   ${(a.firstChartsMs / b.firstChartsMs).toFixed(3)}`);
  console.log(`main thread (% core) ${(100 * b.busy).toFixed(1).padStart(10)} ${(100 * a.busy).toFixed(1).padStart(10)}`
    + `   ${(a.busy / b.busy).toFixed(3)}`);
  console.log(`in tasks (% of time)  ${(100 * b.taskShare).toFixed(1).padStart(10)} ${(100 * a.taskShare).toFixed(1).padStart(10)}`
    + `   ${(a.taskShare / b.taskShare).toFixed(3)}`);
  console.log(`page+GPU (% core)     ${(100 * b.pageCpu).toFixed(1).padStart(10)} ${(100 * a.pageCpu).toFixed(1).padStart(10)}`
    + `   ${(a.pageCpu / b.pageCpu).toFixed(3)}`);
  console.log(`KB per tick           ${b.kbPerTick.toFixed(1).padStart(10)} ${a.kbPerTick.toFixed(1).padStart(10)}`
    + `   ${(a.kbPerTick / b.kbPerTick).toFixed(3)}`);
  console.log(`drawing (ms per tick) ${b.drawPerTick.toFixed(0).padStart(10)} ${a.drawPerTick.toFixed(0).padStart(10)}`
    + `   ${(a.drawPerTick / b.drawPerTick).toFixed(3)}`);
}

main().catch((e) => { console.error(e); process.exit(1); });
