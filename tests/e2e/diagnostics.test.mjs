// The network diagnostics of the Tools area in Chromium against the real server, on loopback
// only: a ping sweep of 127.0.0.0/29 (every 127/8 address answers ping) that is left and found
// again, discoveries of simulated switches (127.0.96.2 with a community, 127.0.96.5 with SNMP
// profiles) that are added to the inventory, traceroute and the ping plot to 127.0.0.1 and to a
// monitored simulated switch (127.0.96.3), and throughput tests against real iperf3 servers.
// The server runs with name lookups kept on the machine (tests/support/with-local-dns).

import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  apiGet,
  exactText,
  launchBrowser,
  logIn,
  startIperf3Server,
  startQuelmo,
  startSimSwitch,
} from './harness.mjs';

const SWITCH_IP = '127.0.96.2';
const COMMUNITY = 'diag-e2e-community';
const MONITORED_IP = '127.0.96.3';

async function openTools(t, tab) {
  const quelmo = await startQuelmo(t, { localDns: true });
  const browser = await launchBrowser(t);
  const page = await browser.newPage();
  await logIn(page, quelmo, 'admin', quelmo.adminPassword);
  await page.goto(`${quelmo.baseUrl}/#/tools/${tab}`);
  await page.getByRole('tab', { name: exactText(TAB_NAMES[tab]) }).waitFor();
  return { quelmo, page };
}

const TAB_NAMES = {
  sweep: 'Ping sweep',
  discovery: 'Discovery',
  traceroute: 'Traceroute',
  pingplot: 'Ping plot',
  throughput: 'Throughput',
};

/** The text contents of every cell of `rows`, row by row. */
async function tableTexts(rows) {
  const texts = [];
  for (let i = 0; i < (await rows.count()); i += 1) texts.push(await rows.nth(i).locator('td').allTextContents());
  return texts;
}

test('a ping sweep fills its table and is found again after leaving the area and after a reload', async (t) => {
  const { quelmo, page } = await openTools(t, 'sweep');
  const card = page.locator('#sweep-card');
  await card.locator('input[name="network"]').fill('127.0.0.0');
  await card.locator('input[name="prefix"]').fill('29');
  await card.getByRole('button', { name: 'Sweep' }).click();
  // Straight away to another area and back while the sweep may still run.
  await page.getByRole('link', { name: 'Switches' }).click();
  await page.locator('h1', { hasText: 'Switches' }).waitFor();
  await page.getByRole('link', { name: 'Tools' }).click();
  assert.equal(await page.getByRole('tab', { name: 'Ping sweep' }).getAttribute('aria-selected'), 'true');

  const status = page.locator('#sweep-status');
  await status.filter({ hasText: /^Sweep of 127\.0\.0\.0\/29: 6 of 6 probed, 6 alive · took \d+\.\d s$/ }).waitFor({ timeout: 30_000 });
  const rows = page.locator('#sweep-results tbody tr');
  const texts = await tableTexts(rows);
  assert.deepEqual(
    texts.map((cells) => cells.slice(0, 2)),
    [1, 2, 3, 4, 5, 6].map((n) => [`127.0.0.${n}`, 'alive']),
  );
  for (const cells of texts) assert.match(cells[2], /^\d+(\.\d+)? ms$/, `round trip of ${cells[0]}`);
  assert.equal(await page.locator('#sweep-results tbody tr.host-alive').count(), 6);

  // The job as the server tells it: the page shows what the server found.
  const jobId = await page.evaluate(() => JSON.parse(sessionStorage.getItem('quelmo.tools.sweep')).id);
  const job = await apiGet(page, quelmo, `/api/ping_sweep/${jobId}`);
  assert.equal(job.running, false);
  assert.deepEqual(job.results.map((r) => r.ip), texts.map((cells) => cells[0]));

  // A reload loses the page's memory; the job's id in sessionStorage brings the sweep back.
  await page.reload();
  await status.filter({ hasText: /^Sweep of 127\.0\.0\.0\/29: 6 of 6 probed, 6 alive/ }).waitFor();
  assert.equal(await rows.count(), 6);

  // A sweep the server refuses: its reason is shown.
  await page.locator('#sweep-card input[name="network"]').fill('127.0.0');
  await page.locator('#sweep-card').getByRole('button', { name: 'Sweep' }).click();
  await page.locator('#sweep-card .message-error', { hasText: exactText('Invalid network') }).waitFor();
  // The sweep before it is still shown.
  assert.equal(await rows.count(), 6);
});

test('discovery finds a simulated switch, adds it, and then marks it as monitored', async (t) => {
  await startSimSwitch(t, { address: SWITCH_IP, snmprec: 'tests/sim/layer2-sw3.snmprec', community: COMMUNITY });
  const { quelmo, page } = await openTools(t, 'discovery');
  const card = page.locator('#discovery-card');
  const jobId = () => page.evaluate(() => JSON.parse(sessionStorage.getItem('quelmo.tools.discovery') ?? 'null')?.id);
  const discover = async (prefix, { leaveAndReturn = false } = {}) => {
    const before = await jobId();
    await card.locator('input[name="network"]').fill('127.0.96.0');
    await card.locator('input[name="prefix"]').fill(String(prefix));
    await card.locator('input[name="community"]').fill(COMMUNITY);
    await card.getByRole('button', { name: 'Discover' }).click();
    await page.waitForFunction((id) => JSON.parse(sessionStorage.getItem('quelmo.tools.discovery') ?? 'null')?.id !== id, before);
    if (leaveAndReturn) {
      // The silent addresses of a /24 keep the discovery busy for seconds (0.8 s each, 50 at a
      // time): it is still running when the user is back, and shown so.
      await page.getByRole('link', { name: 'Topology' }).click();
      await page.locator('h1', { hasText: 'Topology' }).waitFor();
      await page.getByRole('link', { name: 'Tools' }).click();
      await page.locator('#discovery-status.busy', { hasText: /^Discovering 127\.0\.96\.0\/24: \d+ of 254 addresses asked/ }).waitFor();
      assert.equal(await page.locator('#tools-tab-discovery.busy').count(), 1, 'the tab shows that its discovery runs');
    }
    const total = 2 ** (32 - prefix) - 2;
    await page.locator('#discovery-status', { hasText: `Discovery of 127.0.96.0/${prefix}: ${total} of ${total} addresses asked` })
      .waitFor({ timeout: 60_000 });
  };

  await discover(29);
  const rows = page.locator('#discovery-results tbody tr');
  assert.deepEqual(await tableTexts(rows), [[SWITCH_IP, 'found', 'Add']]);
  await rows.first().getByRole('button', { name: 'Add' }).click();
  await rows.first().locator('.badge', { hasText: exactText('Added') }).waitFor();
  assert.equal(await rows.first().getByRole('link', { name: 'Open switch' }).getAttribute('href'), `#/switches/${SWITCH_IP}`);

  // The switch is in the inventory with the community it was found with: it gets polled.
  const deadline = Date.now() + 45_000;
  while ((await apiGet(page, quelmo, `/api/switch/${SWITCH_IP}`)).hostname !== 'sw3') {
    if (Date.now() > deadline) throw new Error(`${SWITCH_IP} was not polled with the discovered community`);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }

  await discover(24, { leaveAndReturn: true });
  assert.deepEqual(await tableTexts(rows), [[SWITCH_IP, 'already monitored', 'Open switch']]);
  assert.equal(await rows.first().getByRole('link', { name: 'Open switch' }).getAttribute('href'), `#/switches/${SWITCH_IP}`);

  // The community went to the server in request bodies only.
  const kept = await page.evaluate(() => JSON.stringify({ ...sessionStorage }) + JSON.stringify({ ...localStorage }));
  assert.ok(!kept.includes(COMMUNITY), `the community is kept in the browser: ${kept}`);
  assert.ok(!page.url().includes(COMMUNITY));
});

test('discovery with ticked SNMP profiles tries them in turn and adds the switch with the one that answered', async (t) => {
  const sw = { address: '127.0.96.5', snmprec: 'tests/sim/layer2-sw1.snmprec', community: 'diag-e2e-profile-ro' };
  await startSimSwitch(t, sw);
  const { quelmo, page } = await openTools(t, 'discovery');
  for (const profile of [
    { name: 'retired', community: 'diag-e2e-retired' },
    { name: 'campus', community: sw.community },
  ]) {
    const answer = await page.request.post(`${quelmo.baseUrl}/api/snmp_profiles`, { data: profile });
    assert.equal(answer.status(), 201, await answer.text());
  }
  await page.reload();
  const card = page.locator('#discovery-card');
  const boxes = card.locator('#discovery-profiles input[type="checkbox"]');
  await boxes.first().waitFor();
  assert.deepEqual(await boxes.evaluateAll((inputs) => inputs.map((input) => input.value)), ['retired', 'campus']);
  await card.locator('input[name="network"]').fill('127.0.96.4');
  await card.locator('input[name="prefix"]').fill('30');
  await card.locator('#discovery-profiles').getByLabel('retired (v2c)').check();
  await card.locator('#discovery-profiles').getByLabel('campus (v2c)').check();
  // Ticked profiles are asked instead of the community.
  assert.equal(await card.locator('input[name="community"]').isDisabled(), true);
  await card.getByRole('button', { name: 'Discover' }).click();
  await page.locator('#discovery-status', { hasText: 'Discovery of 127.0.96.4/30: 2 of 2 addresses asked' }).waitFor({ timeout: 60_000 });
  const rows = page.locator('#discovery-results tbody tr');
  assert.deepEqual(await tableTexts(rows), [[sw.address, 'found with campus', 'Add']]);

  await rows.first().getByRole('button', { name: 'Add' }).click();
  await rows.first().locator('.badge', { hasText: exactText('Added') }).waitFor();
  // The switch names the profile, and is polled with its credentials.
  const deadline = Date.now() + 45_000;
  let polled = await apiGet(page, quelmo, `/api/switch/${sw.address}`);
  while (polled.hostname !== 'sw1.lab.example') {
    if (Date.now() > deadline) throw new Error(`${sw.address} was not polled with the profile it answered`);
    await new Promise((resolve) => setTimeout(resolve, 200));
    polled = await apiGet(page, quelmo, `/api/switch/${sw.address}`);
  }
  assert.equal(polled.snmp_profile, 'campus');
  assert.ok(!(await page.content()).includes(sw.community), 'the page shows a community');
});

test('traceroute and the ping plot to 127.0.0.1 and to a monitored switch', async (t) => {
  await startSimSwitch(t, { address: MONITORED_IP, snmprec: 'tests/sim/layer2-sw3.snmprec' });
  const { quelmo, page } = await openTools(t, 'traceroute');
  assert.equal((await page.request.post(`${quelmo.baseUrl}/api/switches`, { data: { ip: MONITORED_IP } })).status(), 200);
  const deadline = Date.now() + 45_000;
  while ((await apiGet(page, quelmo, `/api/switch/${MONITORED_IP}`)).hostname !== 'sw3') {
    if (Date.now() > deadline) throw new Error(`${MONITORED_IP} was not polled in time`);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  const trace = page.locator('#traceroute-card');
  await trace.locator('input[name="destination"]').fill('127.0.0.1');
  await trace.getByRole('button', { name: 'Trace route' }).click();
  await page.locator('#traceroute-status', { hasText: /^Route to 127\.0\.0\.1: 1 hop · took \d+\.\d s$/ }).waitFor({ timeout: 70_000 });
  const hops = await tableTexts(page.locator('#traceroute-hops tbody tr'));
  assert.equal(hops.length, 1);
  assert.equal(hops[0][0], '1');
  assert.equal(hops[0][1], '127.0.0.1');
  assert.match(hops[0][3], /^\d+(\.\d+)? ms( · \d+(\.\d+)? ms)*$/);
  assert.match(hops[0][4], /^\d+(\.\d+)? ms$/);
  const raw = page.locator('#traceroute-raw');
  assert.equal(await raw.locator('pre').isVisible(), false, 'the raw output starts collapsed');
  await raw.locator('summary').click();
  await raw.locator('pre', { hasText: 'traceroute to 127.0.0.1' }).waitFor();

  // A destination that would be an option of the command is refused, and the reason shown.
  await trace.locator('input[name="destination"]').fill('-n');
  await trace.getByRole('button', { name: 'Trace route' }).click();
  await trace.locator('.message-error', { hasText: exactText('Invalid destination') }).waitFor();

  // A monitored switch on the way is named, with its location, and linked to its page.
  await trace.locator('input[name="destination"]').fill(MONITORED_IP);
  await trace.getByRole('button', { name: 'Trace route' }).click();
  await page.locator('#traceroute-status', { hasText: `Route to ${MONITORED_IP}: 1 hop` }).waitFor({ timeout: 70_000 });
  const switchCell = page.locator('#traceroute-hops tbody tr').first().locator('td').nth(5);
  assert.equal(await switchCell.textContent(), 'monitored sw3 · Lab rack 1');
  assert.equal(await switchCell.getByRole('link', { name: 'sw3' }).getAttribute('href'), `#/switches/${MONITORED_IP}`);

  // Ping plot: three rounds, drawn as a line for the one hop.
  await page.getByRole('tab', { name: 'Ping plot' }).click();
  assert.ok(page.url().endsWith('#/tools/pingplot'));
  const plot = page.locator('#pingplot-card');
  await plot.locator('input[name="destination"]').fill('127.0.0.1');
  await plot.locator('input[name="count"]').fill('3');
  await plot.getByRole('button', { name: 'Start' }).click();
  await page.locator('#pingplot-status', { hasText: /^.+: 3 of 3 probes sent to 1 hop · took \d+\.\d s$/ }).waitFor({ timeout: 60_000 });
  await page.locator('#pingplot-chart[data-ready="true"] canvas').waitFor();
  const series = await page.evaluate(() => document.querySelector('#pingplot-chart').quelmoPlot.data);
  assert.equal(series.length, 2, 'the probe numbers and one line');
  assert.ok(series[1].length >= 1 && series[1].length <= 3);
  for (const rtt of series[1]) assert.ok(typeof rtt === 'number' && rtt >= 0, `round trip ${rtt}`);
  const hopRows = await tableTexts(page.locator('#pingplot-hops tbody tr'));
  assert.equal(hopRows.length, 1);
  assert.deepEqual([hopRows[0][0], hopRows[0][1], hopRows[0][3], hopRows[0][4]], ['1', '127.0.0.1', '3', '0 %']);
  for (const cell of hopRows[0].slice(5, 9)) assert.match(cell, /^\d+(\.\d+)? ms$/, 'avg, min, max and last');
  assert.equal(await page.locator('#pingplot-stop').isHidden(), true);
  const history = page.locator('#pingplot-history li');
  await history.filter({ hasText: '127.0.0.1 · 3 of 3 probes' }).waitFor();

  // A long session goes on while the user is in another area, and is shown updating on return.
  await plot.locator('input[name="destination"]').fill(MONITORED_IP);
  await plot.locator('input[name="count"]').fill('100');
  await plot.getByRole('button', { name: 'Start' }).click();
  const sent = async () => Number((await page.locator('#pingplot-status.busy').textContent()).match(/: (\d+) of 100 probes/)[1]);
  await page.locator('#pingplot-status.busy').waitFor();
  await page.getByRole('link', { name: 'Switches' }).click();
  await page.locator('h1', { hasText: 'Switches' }).waitFor();
  await page.getByRole('link', { name: 'Tools' }).click();
  assert.equal(await page.getByRole('tab', { name: 'Ping plot' }).getAttribute('aria-selected'), 'true');
  assert.equal(await page.locator('#tools-tab-pingplot.busy').count(), 1, 'the tab shows that its session runs');
  const first = await sent();
  await page.waitForFunction(
    (n) => Number(document.querySelector('#pingplot-status').textContent.match(/: (\d+) of 100 probes/)?.[1]) > n,
    first,
    { timeout: 15_000 },
  );
  // Stopped, and the first session viewed again from the history.
  await page.locator('#pingplot-stop').click();
  await page.locator('#pingplot-status', { hasText: /: \d+ of 100 probes sent/ }).filter({ hasNotText: 'Pinging' })
    .waitFor({ timeout: 30_000 });
  const stopped = (await page.locator('#pingplot-status').textContent()).match(/(\d+) of 100/);
  assert.ok(Number(stopped[1]) < 100, `stopped after ${stopped[1]} probes`);
  const hopSwitch = page.locator('#pingplot-hops tbody tr').first().locator('td').nth(9);
  assert.equal(await hopSwitch.getByRole('link', { name: 'sw3' }).getAttribute('href'), `#/switches/${MONITORED_IP}`);
  await history.filter({ hasText: /of 100 probes/ }).filter({ hasNotText: 'running' }).waitFor();
  assert.equal(await history.count(), 2);
  await history.filter({ hasText: '3 of 3 probes' }).getByRole('button').click();
  await page.locator('#pingplot-status', { hasText: /: 3 of 3 probes sent to 1 hop$/ }).waitFor();
  const sessions = await apiGet(page, quelmo, '/api/pingplot/history');
  assert.deepEqual(sessions.map((s) => [s.destination, s.count, s.running]), [['127.0.0.1', 3, false], [MONITORED_IP, 100, false]]);
});

test('throughput tests against iperf3 over TCP both ways and UDP show their figures, and a failed one its error', async (t) => {
  const { page } = await openTools(t, 'throughput');
  const card = page.locator('#iperf-card');
  await card.locator('#iperf-version', { hasText: /^iperf3 on the Quelmo server: .*\d/ }).waitFor();
  const rate = /^[\d,.]+ [MG]bit\/s$/;
  const figures = async () => {
    const labels = await page.locator('#iperf-summary dt').allTextContents();
    const values = await page.locator('#iperf-summary dd').allTextContents();
    return Object.fromEntries(labels.map((label, i) => [label, values[i]]));
  };

  // TCP in both directions at once.
  const tcp = await startIperf3Server(t);
  await card.locator('input[name="server"]').fill(tcp.host);
  await card.locator('input[name="port"]').fill(String(tcp.port));
  await card.locator('input[name="duration"]').fill('1');
  await card.getByLabel('Both directions').check();
  await card.getByRole('button', { name: 'Run test' }).click();
  await page.locator('#iperf-status.busy').waitFor();
  // Leaving the area and coming back finds the test, then its result, and the form as it was.
  await page.getByRole('link', { name: 'Alerts' }).click();
  await page.getByRole('link', { name: 'Tools' }).click();
  await page.locator('#iperf-status', { hasText: `Throughput to 127.0.0.1:${tcp.port} · took` }).waitFor({ timeout: 30_000 });
  const both = await figures();
  assert.deepEqual(Object.keys(both), [
    'Sent',
    'Received',
    'Retransmits',
    'Sent, reverse direction',
    'Received, reverse direction',
    'Retransmits, reverse direction',
  ]);
  for (const label of ['Sent', 'Received', 'Sent, reverse direction', 'Received, reverse direction']) {
    assert.match(both[label], rate, label);
  }
  assert.match(both.Retransmits, /^[\d,]+$/);
  await page.locator('#iperf-raw summary').click();
  await page.locator('#iperf-raw pre', { hasText: '"sum_sent_bidir_reverse"' }).waitFor();

  // UDP at 5 Mbit/s: throughput, jitter and loss.
  const udp = await startIperf3Server(t);
  await card.locator('input[name="port"]').fill(String(udp.port));
  await card.getByLabel('Both directions').uncheck();
  await card.locator('select[name="protocol"]').selectOption('udp');
  await card.locator('input[name="bandwidth"]').fill('5M');
  await card.getByRole('button', { name: 'Run test' }).click();
  await page.locator('#iperf-status', { hasText: `Throughput to 127.0.0.1:${udp.port} · took` }).waitFor({ timeout: 30_000 });
  const datagrams = await figures();
  assert.deepEqual(Object.keys(datagrams), ['Throughput', 'Jitter', 'Lost datagrams']);
  const [, mbits] = datagrams.Throughput.match(/^([\d.]+) Mbit\/s$/);
  assert.ok(Math.abs(Number(mbits) - 5) < 1, `about 5 Mbit/s: ${datagrams.Throughput}`);
  assert.match(datagrams.Jitter, /^[\d.]+ ms$/);
  assert.match(datagrams['Lost datagrams'], /^\d+ of \d+ \([\d.]+ %\)$/);

  // With the iperf3 server gone, the next test fails with iperf3's own error and output.
  await udp.stop();
  await card.getByRole('button', { name: 'Run test' }).click();
  await page.locator('#iperf-results .message-error', { hasText: 'unable to connect to server' }).waitFor({ timeout: 30_000 });
  assert.equal(await page.locator('#iperf-summary').count(), 0);
  await page.locator('#iperf-raw summary').click();
  await page.locator('#iperf-raw pre', { hasText: 'Connection refused' }).waitFor();
});
