// Hosts in Chromium against the real server and a simulated switch (tests/sim/hosts-access.snmprec):
// a VLAN left out in the settings, "Collect now" on the switch's Hosts tab, Find host by MAC and
// by IP, and the history once the host has moved to another port. The switch and the host
// addresses are 127.0.232.1 and 127.0.233.50, which no other test uses.

import assert from 'node:assert/strict';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { apiGet, launchBrowser, logIn, REPO_ROOT, startQuelmo, startSimSwitch } from './harness.mjs';

const SWITCH = '127.0.232.1';
const SNMPREC = 'tests/sim/hosts-access.snmprec';
const HOST_MAC = 'AC:F2:C5:12:34:56';
const HOST_IP = '127.0.233.50';
/** The host's row in the Q-BRIDGE table: learned on bridge port 5 (GigabitEthernet1/0/5). */
const HOST_ON_PORT_5 = '1.3.6.1.2.1.17.7.1.2.2.1.2.10.172.242.197.18.52.86|2|5';

/** The cell texts of every row of `rows`, the last-seen time left out (it changes). */
async function rowTexts(rows, seenColumn) {
  const all = await rows.evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent.trim())));
  return all.map((cells) => cells.filter((_, i) => i !== seenColumn));
}

/** Presses "Collect now" on the open Hosts tab and waits until the tab says it is done. */
async function collectNow(page) {
  await page.locator('#hosts-collect').click();
  await page.locator('#hosts-status.message-success').waitFor({ timeout: 60_000 });
}

async function findHost(page, query) {
  const card = page.locator('#find-host-card');
  await card.locator('input[name="q"]').fill(query);
  await card.getByRole('button', { name: 'Find' }).click();
  await page.locator('#find-host-summary').waitFor();
}

test('collected hosts show on the switch page and in Find host, with their history', async (t) => {
  let sim = await startSimSwitch(t, { address: SWITCH, snmprec: SNMPREC });
  const quelmo = await startQuelmo(t);
  const browser = await launchBrowser(t);
  const page = await browser.newPage();
  await logIn(page, quelmo, 'admin', quelmo.adminPassword);
  await page.request.post(`${quelmo.baseUrl}/api/switches`, { data: { ip: SWITCH } });
  const deadline = Date.now() + 45_000;
  while ((await apiGet(page, quelmo, `/api/switch/${SWITCH}`)).hostname !== 'hosts-sw1') {
    if (Date.now() > deadline) throw new Error(`${SWITCH} was not polled in time`);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }

  // VLAN 20 left out on every switch (30 and 31 on this one), and a port with more than two MACs
  // taken for an uplink: saved, and shown again after a reload.
  await page.goto(`${quelmo.baseUrl}/#/settings`);
  const settings = page.locator('#layer2-settings-form');
  await settings.locator('input[name="left_out_vlans"]').fill('20, x');
  await settings.getByRole('button', { name: 'Save' }).click();
  await page.locator('#layer2-settings-message.message-error', { hasText: '"x" is not a VLAN number' }).waitFor();
  await settings.locator('input[name="left_out_vlans"]').fill('20');
  await settings.locator('textarea[name="left_out_vlans_by_switch"]').fill(`${SWITCH}: 30 31\n\n`);
  await settings.locator('input[name="uplink_mac_threshold"]').fill('2');
  await settings.getByRole('button', { name: 'Save' }).click();
  await page.locator('#layer2-settings-message.message-success').waitFor();
  await page.reload();
  await page.locator('#layer2-settings-form').waitFor();
  assert.equal(await settings.locator('input[name="left_out_vlans"]').inputValue(), '20');
  assert.equal(await settings.locator('input[name="uplink_mac_threshold"]').inputValue(), '2');
  assert.equal(await settings.locator('textarea[name="left_out_vlans_by_switch"]').inputValue(), `${SWITCH}: 30, 31`);
  const stored = await apiGet(page, quelmo, '/api/layer2/settings');
  assert.deepEqual(
    [stored.left_out_vlans, stored.left_out_vlans_by_switch, stored.uplink_mac_threshold],
    [[20], { [SWITCH]: [30, 31] }, 2],
  );

  // The Hosts tab: nothing before the first collection, then the VLAN-10 host with its IP and
  // vendor, and after it the uplink GigabitEthernet1/0/1 (its name sorts first); the VLAN-20
  // host was left out.
  await page.goto(`${quelmo.baseUrl}/#/switches/${SWITCH}`);
  await page.getByRole('tab', { name: 'Hosts' }).click();
  await page.locator('#hosts-collected', { hasText: 'Not collected yet.' }).waitFor();
  await collectNow(page);
  await page.locator('#hosts-collected', { hasText: 'Last collected' }).waitFor();
  const hostRows = page.locator('#hosts-table tbody tr');
  const uplinkRows = [
    ['GigabitEthernet1/0/1 uplink', '10', '00:00:5E:00:53:01', '—', 'ICANN, IANA Department'],
    ['GigabitEthernet1/0/1 uplink', '10', '00:00:5E:00:53:02', '—', 'ICANN, IANA Department'],
    ['GigabitEthernet1/0/1 uplink', '10', '00:00:5E:00:53:03', '—', 'ICANN, IANA Department'],
  ];
  assert.deepEqual(await rowTexts(hostRows, 5), [
    ['GigabitEthernet1/0/5 (desk 12)', '10', HOST_MAC, HOST_IP, 'Cisco Systems, Inc'],
    ...uplinkRows,
  ]);
  await page.locator('#hosts-filter').fill('no such host');
  await page.locator('#hosts-empty', { hasText: 'No host matches.' }).waitFor();
  assert.ok(await hostRows.first().isHidden());
  // A MAC in another notation finds its row.
  await page.locator('#hosts-filter').fill('acf2.c5');
  assert.deepEqual(await hostRows.evaluateAll((trs) => trs.map((tr) => tr.hidden)), [false, true, true, true]);
  await page.locator('#hosts-filter').fill('');

  // Find host by MAC in Cisco's dotted form: one sighting, the current one.
  await page.goto(`${quelmo.baseUrl}/#/tools/hosts`);
  await page.locator('#nodes-status', { hasText: 'Last collection' }).waitFor();
  await findHost(page, 'acf2.c512.3456');
  assert.deepEqual(await rowTexts(page.locator('#find-host-results tbody tr'), 5), [
    [HOST_MAC, HOST_IP, 'hosts-sw1', 'GigabitEthernet1/0/5 (desk 12)', '10'],
  ]);
  await page.locator('#find-host-facts', { hasText: 'Cisco Systems, Inc' }).waitFor();
  assert.deepEqual(
    await page.locator('#find-host-timeline li').evaluateAll((lis) => lis.map((li) => li.className)),
    ['current'],
  );

  // The host moves to GigabitEthernet1/0/6: the switch is served the changed table.
  await sim.stop();
  const folder = await mkdtemp(path.join(os.tmpdir(), 'quelmo-e2e-hosts-'));
  t.after(() => rm(folder, { recursive: true, force: true }));
  const original = await readFile(path.join(REPO_ROOT, SNMPREC), 'utf8');
  assert.ok(original.includes(HOST_ON_PORT_5));
  const moved = path.join(folder, 'moved.snmprec');
  await writeFile(moved, original.replace(HOST_ON_PORT_5, HOST_ON_PORT_5.replace(/5$/, '6')));
  sim = await startSimSwitch(t, { address: SWITCH, snmprec: moved });

  await page.goto(`${quelmo.baseUrl}/#/switches/${SWITCH}`);
  await page.getByRole('tab', { name: 'Hosts' }).click();
  await page.locator('#hosts-collected', { hasText: 'Last collected' }).waitFor();
  await collectNow(page);
  await hostRows.filter({ hasText: 'GigabitEthernet1/0/6' }).waitFor();
  assert.deepEqual(await rowTexts(hostRows, 5), [
    ['GigabitEthernet1/0/6', '10', HOST_MAC, HOST_IP, 'Cisco Systems, Inc'],
    ...uplinkRows,
  ]);

  // What was seen on the old port: the interface's link opens the tab with its history.
  await page.getByRole('tab', { name: 'Overview' }).click();
  await page.getByRole('button', { name: 'Hosts seen on GigabitEthernet1/0/5' }).click();
  await page.locator('#hosts-port', { hasText: '1 sighting on GigabitEthernet1/0/5' }).waitFor();
  assert.deepEqual(await rowTexts(hostRows, 5), [
    ['GigabitEthernet1/0/5 (desk 12) earlier', '10', HOST_MAC, HOST_IP, 'Cisco Systems, Inc'],
  ]);

  // Find host by IP: the current sighting first and highlighted, the earlier one after it.
  await page.goto(`${quelmo.baseUrl}/#/tools/hosts`);
  await findHost(page, HOST_IP);
  const found = page.locator('#find-host-results tbody tr');
  const portAndCurrent = (trs) => trs.map((tr) => [tr.cells[3].textContent.trim(), tr.dataset.current]);
  assert.deepEqual(await found.evaluateAll(portAndCurrent), [
    ['GigabitEthernet1/0/6', 'true'],
    ['GigabitEthernet1/0/5 (desk 12)', 'false'],
  ]);
  const timeline = page.locator('#find-host-timeline li');
  assert.equal(await timeline.count(), 2);
  assert.equal(await timeline.nth(0).getAttribute('class'), 'current');
  assert.match(await timeline.nth(0).textContent(), /hosts-sw1 GigabitEthernet1\/0\/6 · VLAN 10/);
  assert.equal(await timeline.nth(1).getAttribute('class'), null);
  assert.match(await timeline.nth(1).textContent(), /GigabitEthernet1\/0\/5 · VLAN 10/);

  // A viewer reads the Hosts tab but cannot start a collection.
  const viewer = await page.request.post(`${quelmo.baseUrl}/api/users`, {
    data: { username: 'viewer-1', password: 'Viewer-pass1', role: 'viewer' },
  });
  assert.equal(viewer.status(), 200, await viewer.text());
  await browser.clearCookies();
  await logIn(page, quelmo, 'viewer-1', 'Viewer-pass1');
  await page.goto(`${quelmo.baseUrl}/#/switches/${SWITCH}`);
  await page.getByRole('tab', { name: 'Hosts' }).click();
  await hostRows.filter({ hasText: 'GigabitEthernet1/0/6' }).waitFor();
  assert.ok(await page.locator('#hosts-collect').isDisabled());
});
