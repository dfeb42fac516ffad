// The Switches area in Chromium against the real server and simulated switches (snmpsimd):
// adding a switch and seeing it polled, the switch table's sorting, filtering and in-place
// refresh, removing a switch, and the detail view of one switch.

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';
import {
  apiGet,
  exactText,
  launchBrowser,
  logIn,
  startQuelmo,
  startSimSwitch,
} from './harness.mjs';

/** Long enough for a first poll, and for a poll of an address nobody answers to time out. */
const POLL_WAIT_MS = 45_000;

function switchRow(page, ip) {
  return page.locator(`#switches-table tbody tr[data-ip="${ip}"]`);
}

function tileValue(page, key) {
  return page.locator(`#summary-tiles [data-tile="${key}"] .tile-value`);
}

/** The addresses of the visible rows of the switch table, top to bottom. */
function visibleRowAddresses(page) {
  return page.$$eval('#switches-table tbody tr', (rows) =>
    rows.filter((row) => !row.hidden).map((row) => row.dataset.ip),
  );
}

async function addSwitch(page, ip, community) {
  const form = page.locator('#add-switch-form');
  await form.locator('input[name="ip"]').fill(ip);
  await form.locator('input[name="community"]').fill(community);
  await form.getByRole('button', { name: 'Add switch' }).click();
}

/**
 * Makes the table read the whole list again `count` times and waits until each answer has
 * reached the page. A tab that shows again is refreshed at once, so the test needs not wait for
 * the periodic refresh (a minute apart while the live stream is open).
 */
async function waitForRefreshes(page, count = 2) {
  for (let i = 0; i < count; i += 1) {
    await Promise.all([
      page.waitForResponse((r) => new URL(r.url()).pathname === '/api/switches', {
        timeout: 30_000,
      }),
      page.evaluate(() => document.dispatchEvent(new Event('visibilitychange'))),
    ]);
  }
  // Let the page apply the last answer.
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
}

test('a switch added from the dashboard is polled and its interfaces shown', async (t) => {
  // A community no page or answer may ever show.
  const community = 'e2e-Community-7x';
  await startSimSwitch(t, {
    address: '127.0.0.201',
    snmprec: 'tests/sim/catalyst-3750g.snmprec',
    community,
  });
  const quelmo = await startQuelmo(t);
  const browser = await launchBrowser(t);
  const page = await browser.newPage();
  await logIn(page, quelmo, 'admin', quelmo.adminPassword);

  // An empty inventory says how to add a switch.
  await page.locator('#switches-empty', { hasText: 'No switches yet.' }).waitFor();
  await page.getByText('under "Add a switch"').waitFor();
  await tileValue(page, 'total').filter({ hasText: exactText('0') }).waitFor();

  // The server's refusal reaches the screen.
  await addSwitch(page, '   ', community);
  const refusal = exactText('IP required');
  await page.locator('.view-switches .message-error', { hasText: refusal }).waitFor();

  const communityInput = page.locator('#add-switch-form input[name="community"]');
  assert.equal(await communityInput.getAttribute('type'), 'password');
  await addSwitch(page, ' 127.0.0.201 ', community);
  await page.getByText('Switch 127.0.0.201 added; its first poll is under way.').waitFor();
  assert.equal(await communityInput.inputValue(), '', 'the form forgets the community');

  const row = switchRow(page, '127.0.0.201');
  await row.locator('.cell-hostname', { hasText: 'DUMSYS-90' }).waitFor({ timeout: POLL_WAIT_MS });
  // One syslog error in the capture: warning. 9 of its 19 interfaces are up.
  assert.equal(await row.locator('.cell-status').textContent(), 'Warning');
  assert.equal(await row.locator('.cell-interfaces').textContent(), '9 / 19');
  assert.equal(await row.locator('.cell-cpu').textContent(), '12 %');
  assert.equal(await row.locator('.cell-errors').textContent(), '1');
  await tileValue(page, 'warning').filter({ hasText: exactText('1') }).waitFor();
  assert.equal(await tileValue(page, 'total').textContent(), '1');

  // The community never comes back, neither on the page nor in an answer.
  assert.ok(!(await page.content()).includes(community));
  const answer = await page.request.get(`${quelmo.baseUrl}/api/switch/127.0.0.201`);
  assert.ok(!(await answer.text()).includes(community));

  await row.getByRole('link', { name: 'DUMSYS-90' }).click();
  await page.waitForURL(`${quelmo.baseUrl}/#/switches/127.0.0.201`);
  await page.locator('h1', { hasText: exactText('DUMSYS-90') }).waitFor();
  const interfaces = page.locator('#interfaces-table tbody tr');
  await interfaces.nth(18).waitFor();
  assert.equal(await interfaces.count(), 19);
  assert.equal(await page.locator('#interfaces-summary').textContent(), '9 of 19 up, 10 down');
  // Administratively up but operationally down: marked down; up ones are not.
  const named = (name) =>
    interfaces.filter({ has: page.locator('td.cell-name', { hasText: exactText(name) }) });
  const down = named('GigabitEthernet1/0/2');
  assert.equal(await down.getAttribute('data-state'), 'down');
  assert.deepEqual(await down.locator('td').allTextContents(), [
    '10102',
    'GigabitEthernet1/0/2',
    '',
    'up',
    'down',
    '10 Mbit/s',
    // No traffic rate after a single poll.
    '—',
    '—',
    '—',
    '0',
    '0',
    '0',
    // The link to the hosts seen on the port.
    'Hosts',
  ]);
  assert.equal(await named('GigabitEthernet1/0/1').getAttribute('data-state'), 'up');
  assert.equal(await page.locator('#interfaces-table tr.if-down').count(), 10);

  // The filter keeps only the interfaces that are down.
  await page.locator('#interface-filter').selectOption('down');
  assert.equal(await interfaces.filter({ visible: true }).count(), 10);
});

test('the switch table sorts, filters, refreshes in place and removes a switch', async (t) => {
  await startSimSwitch(t, { address: '127.0.0.203', snmprec: 'tests/sim/catalyst-3750g.snmprec' });
  await startSimSwitch(t, {
    address: '127.0.0.204',
    snmprec: 'tests/sim/catalyst-3750-stack.snmprec',
  });
  // 127.0.0.205 has no agent: its polls time out.
  const inventory = {
    switches: [
      { ip: '127.0.0.204', community: 'public' },
      { ip: '127.0.0.203', community: 'public' },
      { ip: '127.0.0.205', community: 'public' },
    ],
  };
  const quelmo = await startQuelmo(t, { files: { 'switches.json': JSON.stringify(inventory) } });
  const browser = await launchBrowser(t);
  const page = await browser.newPage();
  await logIn(page, quelmo, 'admin', quelmo.adminPassword);

  await switchRow(page, '127.0.0.204')
    .locator('.cell-hostname', { hasText: 'Profiler3750' })
    .waitFor({ timeout: POLL_WAIT_MS });
  await switchRow(page, '127.0.0.203')
    .locator('.cell-hostname', { hasText: 'DUMSYS-90' })
    .waitFor({ timeout: POLL_WAIT_MS });
  const dead = switchRow(page, '127.0.0.205');
  await dead.locator('.cell-status', { hasText: 'Critical' }).waitFor({ timeout: POLL_WAIT_MS });
  assert.match(await dead.locator('.status').getAttribute('title'), /did not answer/);
  assert.equal(await dead.locator('.cell-hostname').textContent(), '127.0.0.205');

  // Inventory order first; each header sorts ascending, then descending.
  assert.deepEqual(await visibleRowAddresses(page), ['127.0.0.204', '127.0.0.203', '127.0.0.205']);
  const header = (name) => page.locator('#switches-table thead button', { hasText: name });
  for (const [column, expected] of [
    ['Host name', ['127.0.0.205', '127.0.0.203', '127.0.0.204']],
    ['Host name', ['127.0.0.204', '127.0.0.203', '127.0.0.205']],
    ['Address', ['127.0.0.203', '127.0.0.204', '127.0.0.205']],
    ['Status', ['127.0.0.204', '127.0.0.203', '127.0.0.205']],
    ['Uptime', ['127.0.0.205', '127.0.0.204', '127.0.0.203']],
  ]) {
    await header(column).click();
    assert.deepEqual(await visibleRowAddresses(page), expected, `sorted by ${column}`);
  }

  // Refreshes update the rows in place: the same elements, the filter and the sort stay.
  await page.$$eval('#switches-table tbody tr', (rows) => {
    for (const row of rows) row.e2eMark = row.dataset.ip;
  });
  await page.locator('#switch-filter').fill('dumsys');
  assert.deepEqual(await visibleRowAddresses(page), ['127.0.0.203']);
  assert.equal(await page.locator('#switches-count').textContent(), '1 of 3');
  await waitForRefreshes(page);
  const marks = () => page.$$eval('#switches-table tbody tr', (rows) => rows.map((r) => r.e2eMark));
  assert.deepEqual(await marks(), ['127.0.0.203']);
  assert.equal(await page.locator('#switch-filter').inputValue(), 'dumsys');
  assert.deepEqual(await visibleRowAddresses(page), ['127.0.0.203']);
  // Rows filtered out come back as the same elements, in the chosen order.
  await page.locator('#switch-filter').fill('');
  assert.deepEqual(await marks(), ['127.0.0.205', '127.0.0.204', '127.0.0.203']);
  await page.locator('#switch-filter').fill('dumsys');
  await page.locator('#switch-filter').fill('no such switch');
  await page.getByText('No switch matches "no such switch".').waitFor();
  await page.locator('#switch-filter').fill('');

  // Poll now: a new poll replaces the record.
  const row = switchRow(page, '127.0.0.203');
  const before = await row.locator('.cell-last_poll').getAttribute('title');
  await page.waitForTimeout(1_100); // poll times have whole seconds
  await row.getByRole('button', { name: 'Poll now' }).click();
  await page.getByText('Polling 127.0.0.203…').waitFor();
  await page.waitForFunction(
    ([ip, old]) => {
      const cell = document.querySelector(`tr[data-ip="${ip}"] .cell-last_poll`);
      return cell && cell.title !== '' && cell.title !== old;
    },
    ['127.0.0.203', before],
    { timeout: 30_000 },
  );

  // The poll interval takes the allowed values.
  await page.locator('#poll-interval').selectOption('120');
  await page.getByText('Switches are now polled every 120 seconds').waitFor();

  // Removal asks first; cancelling keeps the switch.
  await dead.getByRole('button', { name: 'Remove' }).click();
  await page.locator('dialog[open]').getByRole('button', { name: 'Cancel' }).click();
  assert.equal(await dead.count(), 1);
  await dead.getByRole('button', { name: 'Remove' }).click();
  await page.locator('dialog[open]').getByRole('button', { name: 'Remove' }).click();
  await dead.waitFor({ state: 'detached' });
  await page.getByText('Switch 127.0.0.205 removed.').waitFor();
  assert.deepEqual(
    (await apiGet(page, quelmo, '/api/switches')).map((sw) => sw.ip),
    ['127.0.0.204', '127.0.0.203'],
  );
  const saved = JSON.parse(await readFile(path.join(quelmo.dataDir, 'switches.json'), 'utf8'));
  assert.deepEqual(
    saved.switches.map((sw) => sw.ip),
    ['127.0.0.204', '127.0.0.203'],
  );
});

test('the detail view shows down interfaces, syslog by severity and alarms', async (t) => {
  await startSimSwitch(t, {
    address: '127.0.0.206',
    snmprec: 'tests/sim/e2e-access-switch.snmprec',
  });
  const quelmo = await startQuelmo(t, {
    files: { 'switches.json': JSON.stringify({ switches: [{ ip: '127.0.0.206' }] }) },
  });
  const browser = await launchBrowser(t);
  const page = await browser.newPage();
  await logIn(page, quelmo, 'admin', quelmo.adminPassword);
  await page.goto(`${quelmo.baseUrl}/#/switches/127.0.0.206`);
  const title = page.locator('h1', { hasText: exactText('e2e-access-1') });
  await title.waitFor({ timeout: POLL_WAIT_MS });

  const facts = async (id) =>
    page.$$eval(`#${id} dt`, (dts) =>
      Object.fromEntries(dts.map((dt) => [dt.textContent, dt.nextElementSibling.textContent])),
    );
  assert.deepEqual(await facts('switch-identity'), {
    'Host name': 'e2e-access-1',
    Address: '127.0.0.206',
    SNMP: 'SNMP v2c',
    Description: 'Cisco IOS Software, C2960X Software (browser test switch)',
    Model: '—',
    'Serial number': '—',
    'Software version': '—',
    Location: 'Lab rack 3',
    Contact: 'noc@example.test',
  });
  const health = await facts('switch-health');
  assert.equal(health.Uptime, '1d 10h 17m 36s');
  assert.equal(health.CPU, '12 % (1 min), 9 % (5 min)');
  assert.equal(health.Memory, '75 % (48 MB used, 16 MB free)');
  assert.equal(health['Poll status'], 'ok');

  const states = await page.$$eval('#interfaces-table tbody tr', (rows) =>
    rows.map((row) => [row.cells[1].textContent, row.dataset.state, row.cells[5].textContent]),
  );
  assert.deepEqual(states, [
    ['GigabitEthernet1/0/1', 'up', '1 Gbit/s'],
    ['GigabitEthernet1/0/2', 'down', '1 Gbit/s'],
    ['GigabitEthernet1/0/3', 'disabled', '100 Mbit/s'],
    ['Uplink #2 to core 100%?', 'down', '10 Mbit/s'],
  ]);
  // Down stands out in red, shut down recedes: the computed colours differ from an up row.
  const colours = await page.$$eval('#interfaces-table tbody tr', (rows) =>
    rows.map((row) => getComputedStyle(row.cells[1]).color),
  );
  assert.notEqual(colours[1], colours[0]);
  assert.notEqual(colours[2], colours[0]);
  assert.notEqual(colours[1], colours[2]);

  // Syslog: most severe first, with a count per severity that filters the list.
  const syslogRows = page.locator('#syslog-table tbody tr');
  const severities = () => syslogRows.locator('td:first-child').allTextContents();
  assert.deepEqual(await severities(), ['Error', 'Warning']);
  const firstMessage = syslogRows.first().locator('td').nth(1);
  assert.equal(await firstMessage.textContent(), 'Power supply 2 failed');
  await page.locator('#syslog-severities button', { hasText: 'Warning 1' }).click();
  assert.deepEqual(await severities(), ['Warning']);

  assert.deepEqual(await page.locator('#alarms-table tbody td').allTextContents(), [
    'Temperature',
    'Warning',
    'Temperature sensor warning',
    'Active',
  ]);
  assert.equal(await page.locator('.title-with-badge .status').textContent(), 'Warning');
});
