// Live monitoring in Chromium against the real server and simulated switches (snmpsimd): polls
// and alert changes reach the open dashboard through the event stream, the stream comes back
// after a server restart, the detail view shows traffic rates and history charts, and the
// Prometheus metrics token is shown and replaced in Settings.

import assert from 'node:assert/strict';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import {
  apiGet,
  exactText,
  launchBrowser,
  logIn,
  REPO_ROOT,
  startQuelmo,
  startSimSwitch,
  TLS,
} from './harness.mjs';

const ACCESS_SWITCH = 'tests/sim/e2e-access-switch.snmprec';
const HOST = 'e2e-access-1';
/** Long enough for a first poll on a loaded machine. */
const POLL_WAIT_MS = 45_000;
/** Far below the minute between periodic refreshes while the stream is open. */
const STREAM_WAIT_MS = 10_000;

function switchRow(page, ip) {
  return page.locator(`#switches-table tbody tr[data-ip="${ip}"]`);
}

function inventory(...ips) {
  return { 'switches.json': JSON.stringify({ switches: ips.map((ip) => ({ ip })) }) };
}

/**
 * Records the messages the page's EventSource receives ({ name, data }), through the browser's
 * own network events. Call before the page opens the stream.
 */
async function recordStreamEvents(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  const events = [];
  cdp.on('Network.eventSourceMessageReceived', (e) => events.push({ name: e.eventName, data: e.data }));
  return events;
}

/** Records the page's requests of `pathname` from now on. */
function recordRequests(page, pathname) {
  const seen = [];
  page.on('request', (request) => {
    if (new URL(request.url()).pathname === pathname) seen.push(request.url());
  });
  return seen;
}

/** Starts a poll of `ip` with the page's own session, as its "Poll now" buttons do. */
async function pollNow(page, ip) {
  const status = await page.evaluate(
    (address) => fetch(`/api/switch/${address}/poll`, { method: 'POST' }).then((r) => r.status),
    ip,
  );
  assert.equal(status, 200, `poll of ${ip} refused`);
}

/** Waits until the row of `ip` shows a last poll time other than `old`. */
function waitForNewRowPoll(page, ip, old) {
  return page.waitForFunction(
    ([address, before]) => {
      const time = document.querySelector(`tr[data-ip="${address}"] .cell-last_poll`)?.dataset.time;
      return Boolean(time) && time !== before;
    },
    [ip, old],
    { timeout: STREAM_WAIT_MS },
  );
}

/** The "Last poll" fact of the detail view. */
function lastPollFact(page) {
  return page.$$eval('#switch-health dt', (dts) => dts.find((dt) => dt.textContent === 'Last poll')?.nextElementSibling.textContent);
}

/** `actual` within a thousandth of `expected` (a rate as charted and as listed). */
function assertClose(actual, expected, what) {
  assert.ok(Math.abs(actual - expected) <= Math.abs(expected) / 1000, `${what}: ${actual}, expected ${expected}`);
}

/** The points of the uPlot chart in the element `id`: [xs, ...ys]. */
function chartData(page, id) {
  return page.$eval(`#${id}`, (box) => box.quelmoPlot?.data.map((series) => Array.from(series)) ?? null);
}

async function liveIndicator(page, state) {
  await page.locator(`#live-status[data-state="${state}"]`).waitFor({ timeout: 20_000 });
}

test('polls and alert changes reach the open dashboard through the live stream', async (t) => {
  const ip = '127.0.150.1';
  await startSimSwitch(t, { address: ip, snmprec: ACCESS_SWITCH });
  const quelmo = await startQuelmo(t, { files: inventory(ip) });
  const browser = await launchBrowser(t);
  const page = await browser.newPage();
  const streamed = await recordStreamEvents(page);
  await logIn(page, quelmo, 'admin', quelmo.adminPassword);

  const row = switchRow(page, ip);
  await row.locator('.cell-hostname', { hasText: HOST }).waitFor({ timeout: POLL_WAIT_MS });
  await liveIndicator(page, 'open');
  assert.equal(await page.locator('#live-status').textContent().then((s) => s.trim()), 'Live');

  // A poll started elsewhere shows in the row and the tiles without the list being read again.
  const before = await row.locator('.cell-last_poll').getAttribute('data-time');
  const updatedBefore = await page.locator('#summary-updated').textContent();
  await page.waitForTimeout(1_100); // poll times have whole seconds
  const listReads = recordRequests(page, '/api/switches');
  const eventsBefore = streamed.length;
  await pollNow(page, ip);
  await waitForNewRowPoll(page, ip, before);
  assert.deepEqual(listReads, [], 'the row changed without the list being read again');
  const pollEvent = streamed.slice(eventsBefore).find((e) => e.name === 'poll');
  assert.ok(pollEvent, `no poll event among ${JSON.stringify(streamed.slice(eventsBefore))}`);
  const { switch: polled, summary } = JSON.parse(pollEvent.data);
  assert.equal(polled.ip, ip);
  assert.equal(await row.locator('.cell-last_poll').getAttribute('data-time'), polled.last_poll);
  assert.equal(await page.locator('#summary-updated').textContent(), `Updated ${summary.last_update}`);
  assert.notEqual(summary.last_update, updatedBefore.replace('Updated ', ''));
  // The CPU trend of both polls (the simulated 5-minute load is 9 %).
  assert.deepEqual(polled.cpu_trend, [9, 9]);
  assert.equal(
    await row.locator('.cell-cpu_trend svg').getAttribute('aria-label'),
    'CPU (5 min) over the last 2 polls: last 9 %, lowest 9 %, highest 9 %.',
  );

  // An acknowledgement made elsewhere changes the count of new alerts in the navigation.
  const fresh = (await apiGet(page, quelmo, '/api/alerts')).filter((a) => !a.acknowledged);
  assert.ok(fresh.length >= 2, `new alerts: ${JSON.stringify(fresh)}`);
  const badge = page.locator('#alert-count');
  await badge.filter({ hasText: exactText(String(fresh.length)) }).waitFor();
  const acknowledge = await page.request.post(
    `${quelmo.baseUrl}/api/alerts/${encodeURIComponent(fresh[0].key)}/acknowledge`,
  );
  assert.equal(acknowledge.status(), 200);
  await badge.filter({ hasText: exactText(String(fresh.length - 1)) }).waitFor({ timeout: STREAM_WAIT_MS });
  assert.ok(streamed.some((e) => e.name === 'alerts'), 'an alerts event arrived');

  // The open detail view follows the polls of its switch: facts and charts.
  await row.getByRole('link', { name: HOST }).click();
  await page.locator('h1', { hasText: exactText(HOST) }).waitFor();
  await page.locator('#cpu-memory-chart[data-ready="true"]').waitFor();
  assert.equal((await chartData(page, 'cpu-memory-chart'))[0].length, 2);
  const shownPoll = await lastPollFact(page);
  await page.waitForTimeout(1_100);
  await pollNow(page, ip);
  await page.waitForFunction(
    (before) => {
      const dt = [...document.querySelectorAll('#switch-health dt')].find((d) => d.textContent === 'Last poll');
      return dt && dt.nextElementSibling.textContent !== before;
    },
    shownPoll,
    { timeout: STREAM_WAIT_MS },
  );
  await page.waitForFunction(
    () => document.querySelector('#cpu-memory-chart').quelmoPlot?.data[0].length === 3,
    null,
    { timeout: STREAM_WAIT_MS },
  );
});

test('the dashboard follows the stream again after the server restarts', async (t) => {
  const ip = '127.0.150.2';
  await startSimSwitch(t, { address: ip, snmprec: ACCESS_SWITCH });
  const first = await startQuelmo(t, { files: inventory(ip) });
  const browser = await launchBrowser(t);
  const page = await browser.newPage();
  await logIn(page, first, 'admin', first.adminPassword);
  const row = switchRow(page, ip);
  await row.locator('.cell-hostname', { hasText: HOST }).waitFor({ timeout: POLL_WAIT_MS });
  await liveIndicator(page, 'open');

  await first.kill();
  await liveIndicator(page, 'reconnecting');
  assert.equal(await page.locator('#live-status').textContent().then((s) => s.trim()), 'Reconnecting…');
  const restarted = await startQuelmo(t, { home: first.home });
  await liveIndicator(page, 'open');

  // The row follows the polls of the new server through the new stream.
  await row.locator('.cell-hostname', { hasText: HOST }).waitFor();
  const before = await row.locator('.cell-last_poll').getAttribute('data-time');
  await page.waitForTimeout(1_100);
  const listReads = recordRequests(page, '/api/switches');
  await pollNow(page, ip);
  await waitForNewRowPoll(page, ip, before);
  assert.deepEqual(listReads, []);
  await restarted.stop();
});

/** The access switch with 64-bit octet counters: { ifIndex: [in, out] }. */
async function accessSwitchWithCounters(folder, name, octets) {
  const base = await readFile(path.join(REPO_ROOT, ACCESS_SWITCH), 'utf8');
  const counters = Object.entries(octets).flatMap(([index, [inOctets, outOctets]]) => [
    `1.3.6.1.2.1.31.1.1.1.6.${index}|70|${inOctets}`,
    `1.3.6.1.2.1.31.1.1.1.10.${index}|70|${outOctets}`,
  ]);
  const file = path.join(folder, name);
  await writeFile(file, `${base}\n${counters.join('\n')}\n`);
  return file;
}

test('the detail view shows traffic rates, marks busy interfaces and charts the history', async (t) => {
  const ip = '127.0.150.3';
  const folder = await mkdtemp(path.join(os.tmpdir(), 'quelmo-e2e-rates-'));
  t.after(() => rm(folder, { recursive: true, force: true }));
  // Between the two polls: the 10 Mbit/s uplink (4) receives 500 MB, far beyond 80 % of its
  // speed however long the polls are apart; GigabitEthernet1/0/1 (1) moves a few kilobytes.
  const firstCounters = await accessSwitchWithCounters(folder, 'first.snmprec', {
    1: [1_000_000, 2_000_000],
    2: [0, 0],
    3: [0, 0],
    4: [5_000_000, 7_000_000],
  });
  const secondCounters = await accessSwitchWithCounters(folder, 'second.snmprec', {
    1: [1_004_000, 2_001_000],
    2: [0, 0],
    3: [0, 0],
    4: [505_000_000, 7_000_000],
  });
  let sim = await startSimSwitch(t, { address: ip, snmprec: firstCounters });
  const quelmo = await startQuelmo(t, { files: inventory(ip) });
  const browser = await launchBrowser(t);
  const page = await browser.newPage();
  await logIn(page, quelmo, 'admin', quelmo.adminPassword);
  await page.goto(`${quelmo.baseUrl}/#/switches/${ip}`);
  await page.locator('h1', { hasText: exactText(HOST) }).waitFor({ timeout: POLL_WAIT_MS });
  await liveIndicator(page, 'open');

  const cells = (index) =>
    page.locator(`#interfaces-table tbody tr[data-index="${index}"] td`).allTextContents();
  const headers = await page.locator('#interfaces-table thead th').allTextContents();
  assert.deepEqual(headers.slice(5, 9), ['Speed', 'In', 'Out', 'Util']);
  assert.deepEqual((await cells(4)).slice(6, 9), ['—', '—', '—'], 'no rate after one poll');
  await page.locator('#cpu-memory-chart[data-ready="true"]').waitFor();

  await sim.stop();
  sim = await startSimSwitch(t, { address: ip, snmprec: secondCounters });
  await pollNow(page, ip);
  const uplink = page.locator('#interfaces-table tbody tr[data-index="4"]');
  await uplink.locator('.cell-in', { hasText: /bit\/s$/ }).waitFor({ timeout: STREAM_WAIT_MS });

  const record = await apiGet(page, quelmo, `/api/switch/${ip}`);
  const byIndex = Object.fromEntries(record.interfaces.map((i) => [i.index, i]));
  assert.ok(byIndex[4].util_pct > 80, JSON.stringify(byIndex[4]));
  assert.ok(byIndex[1].in_bps > 0 && byIndex[1].util_pct < 80, JSON.stringify(byIndex[1]));
  const rate = /^[\d,.]+ (bit|kbit|Mbit|Gbit)\/s$/;
  const [, , , , , , uplinkIn, uplinkOut, uplinkUtil] = await cells(4);
  assert.match(uplinkIn, rate);
  assert.equal(uplinkOut, '0 bit/s');
  // Busy is marked "high"; beyond the reported speed it reads "over speed".
  assert.match(uplinkUtil, byIndex[4].util_pct > 100 ? /^over speed$/ : /^[\d,.]+ %high$/);
  if (byIndex[4].util_pct > 100) assert.doesNotMatch(await uplink.getAttribute('class'), /\bif-hot\b/);
  else assert.match(await uplink.getAttribute('class'), /\bif-hot\b/);
  const [, , , , , , gigIn, , gigUtil] = await cells(1);
  assert.match(gigIn, rate);
  assert.doesNotMatch(gigUtil, /high/);
  assert.doesNotMatch(
    await page.locator('#interfaces-table tbody tr[data-index="1"]').getAttribute('class'),
    /if-hot/,
  );
  const summary = await page.locator('#interfaces-summary').textContent();
  if (byIndex[4].util_pct > 100) assert.doesNotMatch(summary, /above 80 %/);
  else assert.match(summary, /, 1 above 80 %$/);

  // Rates sort like every other column: busiest first, unknown ones last.
  await page.locator('#interfaces-table thead button', { hasText: 'Util' }).click();
  await page.locator('#interfaces-table thead button', { hasText: 'Util' }).click();
  const order = () =>
    page.$$eval('#interfaces-table tbody tr', (rows) => rows.map((r) => r.dataset.index));
  assert.deepEqual((await order()).slice(0, 2), ['4', '1']);
  await page.locator('#interfaces-table thead button', { hasText: 'Index' }).click();
  assert.deepEqual(await order(), ['1', '2', '3', '4']);

  // Charts: two polls of CPU and memory; the traffic of the busiest interface by default.
  const traffic = page.locator('#traffic-interface');
  await page.waitForFunction(
    () => document.querySelector('#cpu-memory-chart').quelmoPlot?.data[0].length === 2,
    null,
    { timeout: STREAM_WAIT_MS },
  );
  assert.equal(await page.locator('#cpu-memory-chart canvas').count(), 1);
  const [, cpu, memory] = await chartData(page, 'cpu-memory-chart');
  assert.deepEqual(cpu, [9, 9]);
  assert.deepEqual(memory, [75, 75]);
  assert.equal(await traffic.inputValue(), '4');
  await page.locator('#traffic-chart[data-ready="true"]').waitFor();
  assert.equal(await page.locator('#traffic-chart canvas').count(), 1);
  let [, trafficIn] = await chartData(page, 'traffic-chart');
  assertClose(trafficIn.at(-1), byIndex[4].in_bps, 'charted uplink traffic');

  // Another interface's traffic, on request.
  const historyReads = recordRequests(page, `/api/switch/${ip}/history`);
  await traffic.selectOption('1');
  await page.waitForFunction(
    (busiest) => {
      const last = document.querySelector('#traffic-chart').quelmoPlot?.data[1].at(-1);
      return last !== undefined && last < busiest / 1000;
    },
    byIndex[4].in_bps,
    { timeout: STREAM_WAIT_MS },
  );
  assert.match(historyReads.at(-1), /\?interface=1$/);
  [, trafficIn] = await chartData(page, 'traffic-chart');
  assertClose(trafficIn.at(-1), byIndex[1].in_bps, 'charted GigabitEthernet1/0/1 traffic');

  // Leaving the view destroys both charts.
  const boxes = await page.$$('#cpu-memory-chart, #traffic-chart');
  assert.equal(boxes.length, 2);
  await page.locator('.back-link').click();
  await page.locator('#switches-table').waitFor();
  for (const box of boxes) {
    await page.waitForFunction((node) => !node.isConnected && node.quelmoPlot === null && !node.querySelector('canvas'), box);
  }
});

test('administrators see, copy and regenerate the Prometheus metrics token', async (t) => {
  const quelmo = await startQuelmo(t);
  const browser = await launchBrowser(t);
  const page = await browser.newPage();
  await logIn(page, quelmo, 'admin', quelmo.adminPassword);
  await page.goto(`${quelmo.baseUrl}/#/settings`);
  const tokenInput = page.locator('#metrics-token');
  await page.waitForFunction(() => document.querySelector('#metrics-token')?.value.length > 0);

  // Masked until shown; the scrape address and the example name this server.
  assert.equal(await tokenInput.getAttribute('type'), 'password');
  const token = await tokenInput.inputValue();
  assert.match(token, /^[0-9a-f]{64}$/);
  assert.equal(await page.locator('#metrics-url').textContent(), `${quelmo.baseUrl}/metrics`);
  const example = page.locator('#metrics-scrape-config');
  assert.ok(!(await example.textContent()).includes(token), 'the example hides the token too');
  await page.getByRole('button', { name: 'Show' }).click();
  assert.equal(await tokenInput.getAttribute('type'), 'text');
  assert.equal(
    await example.textContent(),
    [
      'scrape_configs:',
      '  - job_name: quelmo',
      `    scheme: ${TLS ? 'https' : 'http'}`,
      '    metrics_path: /metrics',
      `    authorization: { type: Bearer, credentials: ${token} }`,
      "    static_configs: [{ targets: ['127.0.0.1:5001'] }]",
    ].join('\n'),
  );

  await browser.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: quelmo.baseUrl });
  await page.getByRole('button', { name: 'Copy' }).click();
  await page.getByText('The token has been copied.').waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), token);

  const scrape = (bearer) =>
    page.evaluate(
      (value) => fetch('/metrics', { headers: { Authorization: `Bearer ${value}` } }).then((r) => r.status),
      bearer,
    );
  assert.equal(await scrape(token), 200);

  // Regenerating asks first; afterwards only the new token is accepted.
  await page.getByRole('button', { name: 'Regenerate' }).click();
  await page.locator('dialog[open]').getByRole('button', { name: 'Cancel' }).click();
  assert.equal(await tokenInput.inputValue(), token);
  await page.getByRole('button', { name: 'Regenerate' }).click();
  await page.locator('dialog[open]').getByRole('button', { name: 'Regenerate' }).click();
  await page.getByText('A new token has been made.').waitFor();
  const renewed = await tokenInput.inputValue();
  assert.match(renewed, /^[0-9a-f]{64}$/);
  assert.notEqual(renewed, token);
  assert.ok((await example.textContent()).includes(renewed));
  assert.equal(await scrape(token), 401);
  assert.equal(await scrape(renewed), 200);

  // Other accounts have no Settings area: its address shows the first area instead.
  const user = await page.request.post(`${quelmo.baseUrl}/api/users`, {
    data: { username: 'operator', password: 'Operat0r-pass1', role: 'user' },
  });
  assert.equal(user.status(), 200, await user.text());
  await browser.clearCookies();
  await logIn(page, quelmo, 'operator', 'Operat0r-pass1');
  await page.goto(`${quelmo.baseUrl}/#/settings`);
  await page.locator('.view-switches h1', { hasText: 'Switches' }).waitFor();
  assert.equal(await page.locator('#nav-list a', { hasText: 'Settings' }).count(), 0);
  assert.equal(await page.locator('#metrics-card').count(), 0);
});
