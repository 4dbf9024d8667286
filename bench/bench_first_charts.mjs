// The first charts of a browser that has never opened the page (an empty cache), two builds of the
// station side by side in one run: an operator left the page on a board's tab, and opens it again
// in a fresh browser. Measured from the start of the navigation to the first drawn chart of that
// tab, which covers fetching and running the chart library as well as the first answers.
//
//   node bench/bench_first_charts.mjs <before-program> [<after-program>] [--runs N]
//
// <after-program> defaults to dist/nh3-station. For each build, alternating, N runs (default 3),
// each in a new browser context with its own empty cache, at 1400 x 900, on a board with one
// reading a second over the last hour. Medians per build, then the ratio after / before. Times are
// of this machine; only the ratio measured in the same run means much.
import path from 'node:path';
import os from 'node:os';
import { fileURLToPath } from 'node:url';

import { launchBrowser, liveFile, pcTime, startStation } from '../tests/browser/helpers/station.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..');
const BOARD = 'BENCH_A';
const ROWS = 3600;

function parseArgs(argv) {
  const opts = { programs: [], runs: 3 };
  for (let i = 0; i < argv.length; i += 1) {
    if (argv[i] === '--runs') opts.runs = Number(argv[++i]);
    else opts.programs.push(path.resolve(argv[i]));
  }
  if (opts.programs.length === 0) {
    console.error('usage: node bench/bench_first_charts.mjs <before-program> [<after-program>] [--runs N]');
    process.exit(2);
  }
  if (opts.programs.length === 1) opts.programs.push(path.join(repo, 'dist', 'nh3-station'));
  return opts;
}

async function oneRun(browser, program) {
  const rows = Array.from({ length: ROWS }, (_, i) => [pcTime(ROWS - i), 1000 + i * 1000, 39_000 + 800 * Math.sin(i / 300)]);
  const station = await startStation({ files: { [BOARD]: liveFile(BOARD, rows) }, program });
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  try {
    await context.addInitScript((board) => {
      localStorage.setItem('nh3-station:devs.value', JSON.stringify([board]));
      localStorage.setItem('nh3-station:tabs.value', JSON.stringify(board));
      localStorage.setItem('nh3-station:win_min.value', JSON.stringify(60));
    }, BOARD);
    const page = await context.newPage();
    await page.goto(station.url, { waitUntil: 'commit' });
    const drawnAt = await page.waitForFunction(() => {
      const area = document.querySelector('#tab-content .chart-area');
      return area && area._fullData && area._fullData.length && area.querySelector('.main-svg')
        ? performance.now() : null;
    }, null, { timeout: 120000, polling: 20 }).then((h) => h.jsonValue());
    // performance.now() counts from the start of the navigation.
    return { firstChartsMs: drawnAt, load: os.loadavg()[0] };
  } finally {
    await context.close();
    await station.stop();
  }
}

const median = (xs) => { const s = xs.slice().sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

const opts = parseArgs(process.argv.slice(2));
const browser = await launchBrowser();
const results = [[], []];
try {
  for (let r = 0; r < opts.runs; r += 1) {
    for (let p = 0; p < 2; p += 1) {
      const res = await oneRun(browser, opts.programs[p]);
      results[p].push(res.firstChartsMs);
      console.log(`run ${r + 1} ${p === 0 ? 'before' : 'after '}: first charts ${res.firstChartsMs.toFixed(0)} ms `
        + `(load ${res.load.toFixed(1)})`);
    }
  }
} finally {
  await browser.close();
}
const [b, a] = results.map(median);
console.log(`first charts, empty cache (ms)  before ${b.toFixed(0)}  after ${a.toFixed(0)}  after/before ${(a / b).toFixed(3)}`);
