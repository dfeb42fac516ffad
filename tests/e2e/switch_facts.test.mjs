// What the poller reads beyond the figures, shown in Chromium against the real server and
// simulated switches (snmpsimd): the model in the switch list and its search; model, serial
// number and software version on the switch page, the chassis of a stack in an Inventory table,
// the port descriptions (ifAlias) in the interface table and its filter; and CPU and memory shown
// as "—", without a meter or a line in the chart, for a switch that answers none of the MIBs
// they are read from, in the list, on its page, in the printable report and in the topology.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { apiGet, exactText, launchBrowser, logIn, startQuelmo, startSimSwitch } from './harness.mjs';

/** Long enough for a first poll of a large capture. */
const POLL_WAIT_MS = 45_000;
// catalyst-3750-stack: one chassis in ENTITY-MIB, ifAlias, the CPU and memory MIBs.
const STACK = '127.0.84.1';
// layer2-sw1: IF-MIB with descriptions; no ENTITY-MIB, no CPU or memory MIB.
const BARE = '127.0.84.2';
// two-chassis-stack: two chassis, the software version only in sysDescr.
const TWO_CHASSIS = '127.0.84.3';

function inventory(...ips) {
  return { 'switches.json': JSON.stringify({ switches: ips.map((ip) => ({ ip })) }) };
}

function switchRow(page, ip) {
  return page.locator(`#switches-table tbody tr[data-ip="${ip}"]`);
}

/** Waits until the list shows a polled record of every switch in `ips`. */
async function waitForPolledRows(page, ips) {
  for (const ip of ips) {
    await page
      .locator(`#switches-table tbody tr[data-ip="${ip}"]:not(.row-pending)`)
      .waitFor({ timeout: POLL_WAIT_MS });
  }
}

/** The `key` data of the rows `rowSelector` finds that are not hidden, in page order. */
function shownRows(page, rowSelector, key) {
  return page.$$eval(
    rowSelector,
    (rows, attribute) => rows.filter((row) => !row.hidden).map((row) => row.dataset[attribute]),
    key,
  );
}

/** Waits until the rows shown are exactly `expected` (filters redraw on the next frame). */
async function waitForShown(page, rowSelector, key, expected) {
  const wanted = JSON.stringify(expected);
  const deadline = Date.now() + 10_000;
  while (JSON.stringify(await shownRows(page, rowSelector, key)) !== wanted) {
    if (Date.now() > deadline) {
      const shown = JSON.stringify(await shownRows(page, rowSelector, key));
      throw new Error(`${rowSelector}: expected ${wanted} shown, got ${shown}`);
    }
    await page.waitForTimeout(50);
  }
}

/** The facts of a definition list on the switch page: { label: text }. */
function facts(page, id) {
  return page.$$eval(`#${id} dt`, (dts) =>
    Object.fromEntries(dts.map((dt) => [dt.textContent, dt.nextElementSibling.textContent])),
  );
}

/** Opens the switch page of `ip` and waits until it shows a good poll of that switch. */
async function openSwitch(page, quelmo, ip) {
  await page.goto(`${quelmo.baseUrl}/#/switches/${ip}`);
  await page.locator('#switch-identity dd', { hasText: exactText(ip) }).waitFor();
  await page
    .locator('#switch-health dd', { hasText: exactText('ok') })
    .waitFor({ timeout: POLL_WAIT_MS });
}

test('model in the list and its search; model, serial, version, chassis and port descriptions on the switch page', async (t) => {
  await startSimSwitch(t, { address: STACK, snmprec: 'tests/sim/catalyst-3750-stack.snmprec' });
  await startSimSwitch(t, { address: BARE, snmprec: 'tests/sim/layer2-sw1.snmprec' });
  await startSimSwitch(t, { address: TWO_CHASSIS, snmprec: 'tests/sim/two-chassis-stack.snmprec' });
  const quelmo = await startQuelmo(t, { files: inventory(STACK, BARE, TWO_CHASSIS) });
  const browser = await launchBrowser(t);
  const page = await browser.newPage();
  await logIn(page, quelmo, 'admin', quelmo.adminPassword);

  // The list: the first chassis's model next to the address, "—" for a switch without ENTITY-MIB.
  await waitForPolledRows(page, [STACK, BARE, TWO_CHASSIS]);
  const headers = await page.locator('#switches-table thead th').allTextContents();
  assert.equal(headers[headers.indexOf('Address') + 1], 'Model');
  for (const [ip, model] of [
    [STACK, 'WS-C3750-48PS-S'],
    [BARE, '—'],
    [TWO_CHASSIS, 'C9300-48P'],
  ]) {
    assert.equal(await switchRow(page, ip).locator('.cell-model').textContent(), model, ip);
  }
  assert.equal(
    await switchRow(page, TWO_CHASSIS).locator('.cell-model').getAttribute('title'),
    'C9300-48P, serial number FOC2233X0AB',
  );
  // The search finds a switch by its model, whatever the case; none of these words is in any
  // switch's name, location or description.
  const rows = '#switches-table tbody tr';
  const search = page.locator('#switch-filter');
  for (const [text, shown] of [
    ['c3750-48ps', [STACK]],
    ['C9300-48', [TWO_CHASSIS]],
    ['WS-C2960', []],
  ]) {
    await search.fill(text);
    await waitForShown(page, rows, 'ip', shown);
  }
  await search.fill('');
  await waitForShown(page, rows, 'ip', [STACK, BARE, TWO_CHASSIS]);

  // A captured stack with one chassis: its facts, and no Inventory table for a single entry.
  await openSwitch(page, quelmo, STACK);
  const identity = await facts(page, 'switch-identity');
  assert.equal(identity.Model, 'WS-C3750-48PS-S');
  assert.equal(identity['Serial number'], 'CAT0952N20R');
  assert.equal(identity['Software version'], '12.2(55)SE10');
  assert.equal(await page.locator('#inventory-card').isHidden(), true);

  // The description column stands next to the interface's name.
  const columns = await page.locator('#interfaces-table thead th').allTextContents();
  assert.deepEqual(columns.slice(1, 3), ['Interface', 'Description']);
  const port = page.locator('#interfaces-table tbody tr[data-index="11042"]');
  assert.equal(await port.locator('td.cell-name').textContent(), 'FastEthernet3/0/42');
  assert.equal(await port.locator('td.cell-alias').textContent(), 'connected to cube 12b ruckus ap');
  // The filter finds ports by what an engineer wrote on them, and by name.
  const ports = '#interfaces-table tbody tr';
  const portSearch = page.locator('#interface-search');
  for (const [text, shown] of [
    ['RUCKUS', ['11042', '11043']],
    ['cube 12b', ['11042']],
    ['FastEthernet3/0/43', ['11043']],
  ]) {
    await portSearch.fill(text);
    await waitForShown(page, ports, 'index', shown);
  }
  // Combined with the state filter: of the two ruckus ports, 11042 is down.
  const state = page.locator('#interface-filter');
  await portSearch.fill('ruckus');
  for (const [wanted, shown] of [
    ['down', ['11042']],
    ['up', ['11043']],
    ['all', ['11042', '11043']],
  ]) {
    await state.selectOption(wanted);
    await waitForShown(page, ports, 'index', shown);
  }
  await portSearch.fill('no such port');
  await page.getByText('No interface matches.').waitFor();

  // Two chassis: both in the Inventory table; neither names its software, so the version is
  // the one sysDescr names.
  await openSwitch(page, quelmo, TWO_CHASSIS);
  const stacked = await facts(page, 'switch-identity');
  assert.equal(stacked.Model, 'C9300-48P');
  assert.equal(stacked['Serial number'], 'FOC2233X0AB');
  assert.equal(stacked['Software version'], '17.15.1');
  await page.locator('#inventory-card').waitFor();
  assert.deepEqual(await page.locator('#inventory-table thead th').allTextContents(), [
    'Name',
    'Model',
    'Serial number',
    'Software version',
  ]);
  const members = await page.$$eval('#inventory-table tbody tr', (trs) =>
    trs.map((tr) => [...tr.cells].map((td) => td.textContent)),
  );
  assert.deepEqual(members, [
    ['Switch 1 Chassis', 'C9300-48P', 'FOC2233X0AB', '—'],
    ['Switch 2 Chassis', 'C9300-24T', 'FOC2234Y1CD', '—'],
  ]);

  // A switch without ENTITY-MIB: no facts made up, no table.
  await openSwitch(page, quelmo, BARE);
  const bare = await facts(page, 'switch-identity');
  assert.deepEqual([bare.Model, bare['Serial number'], bare['Software version']], ['—', '—', '—']);
  assert.equal(await page.locator('#inventory-card').isHidden(), true);
  const bareAliases = await page.$$eval('#interfaces-table tbody tr', (trs) =>
    trs.map((tr) => ['.cell-name', '.cell-alias'].map((cell) => tr.querySelector(cell).textContent)),
  );
  assert.deepEqual(bareAliases, [
    ['GigabitEthernet1/0/1', 'uplink'],
    ['GigabitEthernet1/0/2', 'spare'],
    ['GigabitEthernet1/0/24', ''],
  ]);
});

/** Clicks the node of `ip` in the drawn topology; resolves with its details' facts. */
async function topologyDetails(page, ip) {
  const graph = page.locator('#topology-graph[data-ready="true"]');
  await graph.waitFor({ timeout: 30_000 });
  const position = await page.evaluate(
    (id) => document.querySelector('#topology-graph').quelmoGraph.$id(id).renderedPosition(),
    ip,
  );
  const box = await graph.boundingBox();
  await page.mouse.click(box.x + position.x, box.y + position.y);
  const details = page.locator('#topology-details');
  await details.locator(`a[href="#/switches/${ip}"]`, { hasText: 'Open switch' }).waitFor();
  return details.locator('dt').evaluateAll((dts) =>
    Object.fromEntries(dts.map((dt) => [dt.textContent, dt.nextElementSibling.textContent])),
  );
}

test('CPU and memory read "—" for a switch that answers none of their MIBs', async (t) => {
  await startSimSwitch(t, { address: STACK, snmprec: 'tests/sim/catalyst-3750-stack.snmprec' });
  await startSimSwitch(t, { address: BARE, snmprec: 'tests/sim/layer2-sw1.snmprec' });
  const quelmo = await startQuelmo(t, { files: inventory(STACK, BARE) });
  const browser = await launchBrowser(t);
  const page = await browser.newPage();
  await logIn(page, quelmo, 'admin', quelmo.adminPassword);

  // The switch with the MIBs is the control: the same views show its percentages.
  const percent = /^\d+([.,]\d)?\s?%$/;
  const cases = [
    { ip: STACK, figure: percent, meters: 2, line: 'numbers', model: 'WS-C3750-48PS-S' },
    { ip: BARE, figure: /^—$/, meters: 0, line: 'gaps', model: 'Cisco IOS Software, C3750E Software' },
  ];
  await waitForPolledRows(page, [STACK, BARE]);
  for (const { ip, figure } of cases) {
    const row = switchRow(page, ip);
    assert.match(await row.locator('.cell-cpu').textContent(), figure, `${ip} CPU in the list`);
    assert.match(await row.locator('.cell-memory').textContent(), figure, `${ip} memory in the list`);
  }
  assert.equal(
    await switchRow(page, BARE).locator('.cell-cpu').getAttribute('title'),
    'The switch answers none of the CPU MIBs Quelmo reads.',
  );
  const record = await apiGet(page, quelmo, `/api/switch/${BARE}`);
  assert.equal(record.cpu_source, null);
  assert.equal(record.mem_source, null);

  for (const { ip, figure, meters, line } of cases) {
    await openSwitch(page, quelmo, ip);
    const health = await facts(page, 'switch-health');
    assert.match(health.CPU.split(' (')[0], figure, `${ip} CPU on its page`);
    assert.match(health.Memory.split(' (')[0], figure, `${ip} memory on its page`);
    // No meter: a threshold colour for a figure nobody read would be a false state.
    assert.equal(await page.locator('#switch-health .meter').count(), meters, ip);
    await page.locator('#cpu-memory-chart[data-ready="true"]').waitFor();
    const points = await page.evaluate(() =>
      document.querySelector('#cpu-memory-chart').quelmoPlot.data.slice(1),
    );
    const all = (check) => points.every((series) => series.length > 0 && series.every(check));
    const drawn = all((v) => typeof v === 'number') ? 'numbers' : all((v) => v === null) ? 'gaps' : null;
    assert.equal(drawn, line, `${ip} chart: ${JSON.stringify(points)}`);
  }

  // The printable report's CPU column.
  await page.goto(`${quelmo.baseUrl}/#/alerts/report`);
  await page.locator(`#report-switches tbody tr[data-ip="${BARE}"]`).waitFor();
  const reportHeaders = await page.locator('#report-switches thead th').allTextContents();
  const cpuColumn = reportHeaders.indexOf('CPU 5 min');
  assert.ok(cpuColumn > 0, reportHeaders.join(', '));
  for (const { ip, figure } of cases) {
    const cell = page.locator(`#report-switches tbody tr[data-ip="${ip}"] td`).nth(cpuColumn);
    assert.match(await cell.textContent(), figure, `${ip} CPU in the report`);
  }

  // The topology's details: the chassis model (sysDescr without one), and "—" for figures
  // nobody read.
  await page.goto(`${quelmo.baseUrl}/#/topology`);
  for (const { ip, figure, model } of cases) {
    const details = await topologyDetails(page, ip);
    assert.equal(details.Model, model, ip);
    assert.match(details['CPU (5 min)'], figure, `${ip} CPU in the topology`);
    assert.match(details.Memory, figure, `${ip} memory in the topology`);
  }
});
