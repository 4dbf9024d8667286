// What the page says when the station stops answering: it keeps its values, and after three
// ticks whose calls all failed a banner counts the seconds and the tab content is dimmed; the
// station back on the same ports lifts both.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { launchBrowser, liveFile, openPage, pcTime, startStation, waitFor } from './helpers/station.mjs';

const SHOTS = process.env.NH3_SCREENSHOTS || path.join(os.tmpdir(), 'nh3-reach-shots');

let browser;
before(async () => {
  fs.mkdirSync(SHOTS, { recursive: true });
  browser = await launchBrowser();
});
after(async () => { await browser?.close(); });

const rowsOf = (n) => Array.from({ length: n }, (_, i) => [pcTime(n - i), 1000 + i * 1000, 1000 + i]);

const banner = (page) => page.evaluate(() => {
  const b = document.getElementById('station-banner');
  return {
    shown: !!b && !b.hidden && getComputedStyle(b).display !== 'none',
    text: b ? b.textContent : null,
    dim: Number(getComputedStyle(document.getElementById('tab-content')).opacity),
    tick: window.nh3Station.props()['tick.n_intervals'],
  };
});
const cardValues = (page) => page.$$eval('#tab-content h3', (hs) => hs.map((h) => h.textContent));

describe('station out of reach', () => {
  for (const viewport of [{ width: 1400, height: 900 }, { width: 390, height: 844 }]) {
    test(`killed, the banner shows within four ticks and counts; restarted, it goes (${viewport.width} px)`, async () => {
      const station = await startStation({ files: { A: liveFile('A', rowsOf(20)), B: liveFile('B', rowsOf(20)) } });
      const { context, page, problems } = await openPage(browser, { viewport });
      try {
        await page.goto(station.url);
        await waitFor(async () => (await cardValues(page)).length === 12, 10000, 'two cards');
        const shownBefore = await cardValues(page);
        assert.equal((await banner(page)).shown, false);

        const killedAt = await page.evaluate(() => window.nh3Station.props()['tick.n_intervals']);
        await station.kill();
        const seen = await waitFor(async () => {
          const b = await banner(page);
          return b.shown ? b : null;
        }, 10000, 'the banner');
        assert.ok(seen.tick - killedAt <= 4, `banner at tick ${seen.tick}, station killed at tick ${killedAt}`);
        assert.match(seen.text, /^Station injoignable depuis \d+ s$/);
        assert.ok(seen.dim < 1, `tab content opacity ${seen.dim}`);
        // The values stay as they were, and the count goes on.
        const seconds = (b) => Number(/(\d+) s$/.exec(b.text)[1]);
        await waitFor(async () => seconds(await banner(page)) >= seconds(seen) + 1, 10000, 'the count to go on');
        assert.deepEqual(await cardValues(page), shownBefore);
        await page.screenshot({ path: path.join(SHOTS, `banner-${viewport.width}.png`) });

        await station.restart();
        await waitFor(async () => !(await banner(page)).shown, 5000, 'the banner to go');
        assert.equal((await banner(page)).dim, 1);
        // Failed calls show up as console errors of the browser (a call under way when the
        // station died was reset, later ones refused); nothing else may.
        const failedCall = /Failed to load resource: net::ERR_(CONNECTION_REFUSED|CONNECTION_RESET|EMPTY_RESPONSE)/;
        assert.deepEqual(problems.filter((p) => !failedCall.test(p)), []);
      } finally {
        await context.close();
        await station.stop();
      }
    });
  }
});
