// The layer-2 tools in Chromium against the real server and simulated switches: the path trace
// and the MAC and ARP lookups of the Tools area (tests/sim/layer2-trace-*.snmprec), a trace held
// up by a switch that never answers and cancelled, and the VLAN and route tabs and the snapshot
// download of a switch's page (a real Catalyst 3750 capture).

import assert from 'node:assert/strict';
import dgram from 'node:dgram';
import { readFile } from 'node:fs/promises';
import { test } from 'node:test';
import { apiGet, exactText, launchBrowser, logIn, startQuelmo, startSimSwitch } from './harness.mjs';

async function addAndWait(page, server, ip, hostname) {
  const answer = await page.request.post(`${server.baseUrl}/api/switches`, { data: { ip } });
  assert.equal(answer.status(), 200);
  const deadline = Date.now() + 45_000;
  while ((await apiGet(page, server, `/api/switch/${ip}`)).hostname !== hostname) {
    if (Date.now() > deadline) throw new Error(`${ip} was not polled in time`);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

test('the path trace names the access port; MAC and ARP lookups find the host', async (t) => {
  await startSimSwitch(t, { address: '127.0.69.1', snmprec: 'tests/sim/layer2-trace-dist.snmprec' });
  await startSimSwitch(t, { address: '127.0.69.2', snmprec: 'tests/sim/layer2-trace-access.snmprec' });
  const quelmo = await startQuelmo(t);
  const browser = await launchBrowser(t);
  const page = await browser.newPage();
  await logIn(page, quelmo, 'admin', quelmo.adminPassword);
  await addAndWait(page, quelmo, '127.0.69.1', 'dist-1');
  await addAndWait(page, quelmo, '127.0.69.2', 'access-1');

  await page.goto(`${quelmo.baseUrl}/#/tools`);
  const trace = page.locator('#trace-card');
  await trace.locator('input[name="src_ip"]').fill('10.1.1.10');
  await trace.locator('input[name="dst_ip"]').fill('10.1.1.20');
  await trace.getByRole('button', { name: 'Trace' }).click();
  await page.locator('#trace-summary', {
    hasText: '10.1.1.10 (00:00:5E:00:53:10) → 10.1.1.20 (00:00:5E:00:53:20) · 2 switches looked at',
  }).waitFor({ timeout: 30_000 });
  const steps = page.locator('#trace-path > li');
  assert.equal(await steps.count(), 2);
  // The distribution switch sends the destination down its uplink to the access switch...
  assert.equal(await steps.nth(0).getAttribute('data-ip'), '127.0.69.1');
  await steps.nth(0).getByText('access-1.lab').waitFor();
  // ...where the host is attached to Gi1/0/6.
  assert.equal(await steps.nth(1).getAttribute('data-ip'), '127.0.69.2');
  assert.equal(await steps.nth(1).locator('.path-out').textContent(), 'GigabitEthernet1/0/6');
  await steps.nth(1).getByText('the destination is attached here').waitFor();

  // An unknown destination: the server's error is shown.
  await trace.locator('input[name="dst_ip"]').fill('10.1.1.99');
  await trace.getByRole('button', { name: 'Trace' }).click();
  await trace.locator('.message-error', { hasText: 'Could not resolve MAC for 10.1.1.99.' }).waitFor({ timeout: 30_000 });

  // Live reads: a collection may run meanwhile and would answer from the store instead.
  const mac = page.locator('#mac-card');
  await mac.getByLabel('Read the switches now').check();
  await mac.locator('input[name="mac"]').fill('5e00.5320');
  await mac.getByRole('button', { name: 'Find' }).click();
  const rows = page.locator('#mac-results tbody tr');
  await rows.nth(1).waitFor({ timeout: 30_000 });
  // The access port (one MAC) before the uplink (two MACs).
  assert.deepEqual(await rows.nth(0).locator('td').allTextContents(), [
    '00:00:5E:00:53:20',
    '—',
    'access-1',
    'GigabitEthernet1/0/6',
    '—',
    'up',
  ]);
  assert.equal(await rows.nth(1).locator('td').nth(3).textContent(), 'GigabitEthernet1/0/1');

  await mac.locator('input[name="mac"]').fill('0:1a');
  await mac.getByRole('button', { name: 'Find' }).click();
  await mac.locator('.message-error', { hasText: 'Enter at least 4 hex characters to search' }).waitFor();

  const arp = page.locator('#arp-card');
  await arp.getByLabel('Read the switches now').check();
  await arp.locator('input[name="ip"]').fill('10.1.1.10');
  await arp.getByRole('button', { name: 'Look up' }).click();
  await page.locator('#arp-result', { hasText: '10.1.1.10: 00:00:5E:00:53:10 (from the SNMP ARP table)' })
    .waitFor({ timeout: 30_000 });
  await arp.locator('input[name="ip"]').fill('-a');
  await arp.getByRole('button', { name: 'Look up' }).click();
  await arp.locator('.message-error', { hasText: exactText('Invalid IP address') }).waitFor();

  // The switch page's MAC table: the access switch has no VTP table, so its VLAN is unknown (—)
  // and no VLAN was skipped.
  await page.goto(`${quelmo.baseUrl}/#/switches/127.0.69.2`);
  await page.getByRole('tab', { name: 'MAC table' }).click();
  const camRows = page.locator('#cam-table tbody tr');
  await camRows.first().waitFor({ timeout: 30_000 });
  assert.equal(await camRows.count(), 2);
  assert.deepEqual(await camRows.nth(0).locator('td').allTextContents(), [
    '—',
    '00:00:5E:00:53:10',
    'GigabitEthernet1/0/5',
    '',
  ]);
  assert.equal(await page.locator('#cam-skipped').count(), 0);
});

test('a path trace shows its progress and can be cancelled', async (t) => {
  // A switch that takes every SNMP request and answers none: its reads wait out their time-outs.
  const silent = dgram.createSocket('udp4');
  await new Promise((resolve, reject) => {
    silent.once('error', reject);
    silent.bind(161, '127.0.230.40', resolve);
  });
  t.after(() => silent.close());
  const quelmo = await startQuelmo(t);
  const browser = await launchBrowser(t);
  const page = await browser.newPage();
  await logIn(page, quelmo, 'admin', quelmo.adminPassword);
  const added = await page.request.post(`${quelmo.baseUrl}/api/switches`, { data: { ip: '127.0.230.40' } });
  assert.equal(added.status(), 200);

  await page.goto(`${quelmo.baseUrl}/#/tools`);
  const trace = page.locator('#trace-card');
  await trace.locator('input[name="src_ip"]').fill('10.3.3.1');
  await trace.locator('input[name="dst_ip"]').fill('10.3.3.2');
  await trace.getByRole('button', { name: 'Trace' }).click();
  // The silent switch's ARP table is being asked for the source's MAC address.
  await page.locator('#trace-status', { hasText: exactText('Resolving addresses…') }).waitFor();
  assert.ok(await trace.getByRole('button', { name: 'Trace' }).isDisabled());
  assert.ok(await page.locator('#tools-tab-layer2').evaluate((tab) => tab.classList.contains('busy')));

  await trace.getByRole('button', { name: 'Cancel' }).click();
  await page.locator('#trace-status', { hasText: 'Trace cancelled' }).waitFor({ timeout: 30_000 });
  assert.ok(await trace.getByRole('button', { name: 'Cancel' }).isHidden());
  assert.ok(await trace.getByRole('button', { name: 'Trace' }).isEnabled());
  assert.equal(await page.locator('#trace-summary').count(), 0, 'a cancelled trace shows no result');
});

test('a switch page shows its VLANs and routes and downloads its snapshot', async (t) => {
  await startSimSwitch(t, { address: '127.0.69.3', snmprec: 'tests/sim/catalyst-3750-stack.snmprec' });
  const quelmo = await startQuelmo(t);
  const browser = await launchBrowser(t);
  const page = await browser.newPage();
  await logIn(page, quelmo, 'admin', quelmo.adminPassword);
  const record = await (async () => {
    await page.request.post(`${quelmo.baseUrl}/api/switches`, { data: { ip: '127.0.69.3' } });
    const deadline = Date.now() + 45_000;
    for (;;) {
      const sw = await apiGet(page, quelmo, '/api/switch/127.0.69.3');
      if (sw.poll_status !== 'unknown') return sw;
      if (Date.now() > deadline) throw new Error('not polled in time');
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
  })();
  const vlans = await apiGet(page, quelmo, '/api/switch/127.0.69.3/vlans');
  const routes = await apiGet(page, quelmo, '/api/switch/127.0.69.3/routes');
  assert.ok(vlans.count > 0 && routes.count > 0);

  await page.goto(`${quelmo.baseUrl}/#/switches/127.0.69.3`);
  await page.locator('h1', { hasText: exactText(record.hostname) }).waitFor();

  await page.getByRole('tab', { name: 'VLANs' }).click();
  const vlanRows = page.locator('#vlans-table tbody tr');
  await vlanRows.first().waitFor({ timeout: 30_000 });
  assert.equal(await vlanRows.count(), vlans.count);
  const first = vlans.vlans[0];
  assert.deepEqual((await vlanRows.first().locator('td').allTextContents()).slice(0, 4), [
    String(first.id),
    first.name,
    first.active ? 'active' : 'inactive',
    String(first.port_count),
  ]);
  assert.ok(await page.locator('#interfaces-card').isHidden(), 'the overview is on its own tab');

  await page.getByRole('tab', { name: 'Routes' }).click();
  const routeRows = page.locator('#routes-table tbody tr');
  await routeRows.first().waitFor({ timeout: 30_000 });
  assert.equal(await routeRows.count(), routes.count);
  await page.locator('#routes-table th', { hasText: 'Destination' }).getByRole('button').click();
  assert.equal(
    await page.locator('#routes-table th', { hasText: 'Destination' }).getAttribute('aria-sort'),
    'ascending',
  );

  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.getByRole('button', { name: 'Download SNMP snapshot' }).click(),
  ]);
  assert.match(download.suggestedFilename(), new RegExp(`^${record.hostname}_snapshot_\\d{8}_\\d{6}\\.cfg$`));
  const text = await readFile(await download.path(), 'utf8');
  assert.ok(text.startsWith(`! Quelmo SNMP snapshot — 127.0.69.3 (${record.hostname})\n`));
  assert.ok(text.endsWith('! --- End of SNMP snapshot ---'));

  assert.equal(
    await page.getByRole('link', { name: 'MAC table' }).getAttribute('href'),
    '/api/debug/cam/127.0.69.3',
  );
});
