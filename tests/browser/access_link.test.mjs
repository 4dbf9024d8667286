// The access link as an operator receives it, in a mail or a chat: followed from a page of another
// site it reaches the dashboard, and the cookie it leaves lets that browser straight in later.
// Another host needs an address that is not this machine's loopback: the station runs in one
// network namespace and the browser in another, joined by a veth pair (root and ip needed; the
// test is skipped, saying why, where they cannot be made).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

import { CHROMIUM, liveFile, pcTime, startStation, waitFor } from './helpers/station.mjs';

const IP = '/usr/sbin/ip';
const DAY_S = 24 * 3600;

function removeNamespaces(ns) {
  for (const name of [ns.a, ns.b]) {
    try { execFileSync(IP, ['netns', 'del', name], { stdio: 'ignore' }); } catch { /* not made */ }
  }
}

// Two namespaces, a (the station) and b (the browser), with one address each on a veth pair.
function makeNamespaces() {
  if (process.getuid?.() !== 0) return { why: 'network namespaces need root' };
  if (!fs.existsSync(IP)) return { why: `${IP} is missing` };
  const id = String(process.pid % 100000);
  const octet = 1 + (process.pid % 250);
  const ns = { a: `nh3la${id}`, b: `nh3lb${id}`, addressA: `10.232.${octet}.1`, addressB: `10.232.${octet}.2` };
  const va = `nh3lva${id}`;
  const vb = `nh3lvb${id}`;
  const steps = [
    ['netns', 'add', ns.a], ['netns', 'add', ns.b],
    ['link', 'add', va, 'type', 'veth', 'peer', 'name', vb],
    ['link', 'set', va, 'netns', ns.a], ['link', 'set', vb, 'netns', ns.b],
    ['-n', ns.a, 'addr', 'add', `${ns.addressA}/30`, 'dev', va],
    ['-n', ns.b, 'addr', 'add', `${ns.addressB}/30`, 'dev', vb],
    ['-n', ns.a, 'link', 'set', va, 'up'], ['-n', ns.b, 'link', 'set', vb, 'up'],
    ['-n', ns.a, 'link', 'set', 'lo', 'up'], ['-n', ns.b, 'link', 'set', 'lo', 'up'],
  ];
  try {
    for (const step of steps) execFileSync(IP, step, { stdio: 'ignore' });
  } catch (e) {
    removeNamespaces(ns);
    return { why: `could not make two network namespaces with a veth pair (${e.message})` };
  }
  return { ns };
}

let made;
let browser;
let scratch;
before(async () => {
  made = makeNamespaces();
  if (!made.ns) return;
  // Chromium started inside namespace b: its requests come to the station from another address.
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'nh3-access-link-'));
  const wrapper = path.join(scratch, 'chromium-in-b');
  fs.writeFileSync(wrapper, `#!/bin/sh\nexec ${IP} netns exec ${made.ns.b} ${CHROMIUM} "$@"\n`, { mode: 0o755 });
  browser = await chromium.launch({
    executablePath: wrapper,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--no-first-run',
      '--disable-component-update', '--disable-sync', '--enable-unsafe-swiftshader', '--use-angle=swiftshader'],
  });
});
after(async () => {
  await browser?.close();
  if (made?.ns) removeNamespaces(made.ns);
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

describe('the access link from another host', () => {
  test('followed from a page of another site it reaches the dashboard; the kept cookie lets a new context in',
    async (t) => {
      if (!made.ns) {
        t.skip(made.why);
        return;
      }
      const { ns } = made;
      // The dashboard answers once its port is bound: until then a visit is refused.
      const waitReady = async (st) => {
        const probe = await browser.newContext();
        try {
          const page = await probe.newPage();
          await waitFor(async () => {
            const res = await page.goto(`http://${ns.addressA}:${st.ports.dash}/`).catch(() => null);
            return res && res.status() === 401;
          }, 15000, 'the dashboard in its namespace');
        } finally {
          await probe.close();
        }
      };
      const station = await startStation({
        files: { NET_A: liveFile('NET_A', [[pcTime(2), 1000], [pcTime(1), 2000]]) },
        through: [IP, 'netns', 'exec', ns.a],
        waitReady,
      });
      const contexts = [];
      try {
        const token = fs.readFileSync(path.join(station.dataDir, '.access_token'), 'utf8').split('\n')[0];
        assert.match(token, /^[0-9a-f]{64}$/);
        const dashboard = `http://${ns.addressA}:${station.ports.dash}/`;
        const link = `${dashboard}?token=${token}`;

        // A mail read in the browser: a page of another site (the browser's own address, another
        // port) holding the link.
        const mail = await browser.newContext();
        contexts.push(mail);
        const mailUrl = `http://${ns.addressB}:${station.ports.ws}/inbox`;
        await mail.route(mailUrl, (route) => route.fulfill({
          contentType: 'text/html; charset=utf-8',
          body: `<!doctype html><title>Courrier</title><a id="link" href="${link}">Lien d'accès</a>`,
        }));
        const page = await mail.newPage();
        await page.goto(mailUrl);
        await Promise.all([page.waitForURL(dashboard, { timeout: 15000 }), page.click('#link')]);
        // The dashboard itself, not the 401 page, and its calls go through: the board's card shows.
        await waitFor(async () => (await page.$$('#tab-content h3')).length === 6, 15000, 'the card of NET_A');
        assert.equal(await page.title(), 'Vadrel NH\u2083 \u2014 Dashboard');

        const state = await mail.storageState();
        const cookie = state.cookies.find((c) => c.name === 'nh3_access');
        assert.ok(cookie, JSON.stringify(state.cookies));
        assert.equal(cookie.sameSite, 'Lax');
        assert.equal(cookie.httpOnly, true);
        const days = (cookie.expires - Date.now() / 1000) / DAY_S;
        assert.ok(days > 399 && days <= 400, `kept ${days} days`);

        // A reload is let in too, and renews the cookie for another 400 days.
        const reloaded = await page.reload();
        assert.equal(reloaded.status(), 200);
        assert.match(await reloaded.headerValue('set-cookie') || '', /^nh3_access=[0-9a-f]{64}; Path=\/; Max-Age=34560000; HttpOnly; SameSite=Lax$/);

        // A browser started again with what it stored goes straight in, without the link.
        const later = await browser.newContext({ storageState: state });
        contexts.push(later);
        const again = await later.newPage();
        const res = await again.goto(dashboard);
        assert.equal(res.status(), 200);
        await waitFor(async () => (await again.$$('#tab-content h3')).length === 6, 15000, 'the card again');

        // Without the cookie, the same address still answers 401.
        const stranger = await browser.newContext();
        contexts.push(stranger);
        const refused = await (await stranger.newPage()).goto(dashboard);
        assert.equal(refused.status(), 401);
      } finally {
        for (const c of contexts) await c.close();
        await station.stop();
      }
    });
});
