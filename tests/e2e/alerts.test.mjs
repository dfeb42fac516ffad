// The Alerts area in Chromium against the real server and a simulated switch whose first poll
// raises four alerts: acknowledging one and all, the count in the navigation, the printable
// report and the CSV download.

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { test } from 'node:test';
import {
  apiGet,
  exactText,
  launchBrowser,
  logIn,
  startQuelmo,
  startSimSwitch,
} from './harness.mjs';

const IP = '127.0.0.202';
const HOST = 'e2e-access-1';
// The alerts of tests/sim/e2e-access-switch.snmprec, by subject.
const DOWN_SLASH = `Interface Down — ${HOST} / GigabitEthernet1/0/2`;
const DOWN_ODD = `Interface Down — ${HOST} / Uplink #2 to core 100%?`;
const SYSLOG = `Syslog Error — ${HOST}`;
const ENVIRONMENT = `Environmental Alarm — ${HOST}`;

function alertRow(page, subject) {
  return page.locator('#alerts-table tbody tr', {
    has: page.locator('.cell-name', { hasText: exactText(subject) }),
  });
}

async function acknowledged(page, quelmo) {
  const alerts = await apiGet(page, quelmo, '/api/alerts');
  return Object.fromEntries(alerts.map((a) => [a.subject, a.acknowledged === true]));
}

test('alerts are acknowledged one by one and all at once', async (t) => {
  await startSimSwitch(t, { address: IP, snmprec: 'tests/sim/e2e-access-switch.snmprec' });
  const quelmo = await startQuelmo(t, {
    files: { 'switches.json': JSON.stringify({ switches: [{ ip: IP }] }) },
  });
  const browser = await launchBrowser(t);
  const page = await browser.newPage();
  await logIn(page, quelmo, 'admin', quelmo.adminPassword);

  await page.locator('#nav-list a', { hasText: 'Alerts' }).click();
  await page.waitForURL(`${quelmo.baseUrl}/#/alerts`);
  const rows = page.locator('#alerts-table tbody tr');
  await rows.nth(3).waitFor({ timeout: 45_000 });
  const subjects = await rows.locator('.cell-name').allTextContents();
  assert.deepEqual([...subjects].sort(), [DOWN_SLASH, DOWN_ODD, ENVIRONMENT, SYSLOG].sort());
  const badge = page.locator('#nav-list a[data-area="alerts"] #alert-count');
  await badge.filter({ hasText: exactText('4') }).waitFor();
  // The tile of the overview counts what the badge counts.
  const overviewCount = await apiGet(page, quelmo, '/api/summary');
  assert.equal(overviewCount.new_alerts, 4);

  // Filters: by severity, by state and by switch (named by its host name).
  const shownNames = async () => [...(await rows.locator('.cell-name').allTextContents())].sort();
  await page.locator('#alert-filter-severity').selectOption('Critical');
  await rows.nth(1).waitFor({ state: 'detached' });
  assert.deepEqual(await shownNames(), [ENVIRONMENT]);
  await page.locator('#alert-filter-severity').selectOption('Warning');
  await rows.nth(1).waitFor();
  assert.deepEqual(await shownNames(), [DOWN_SLASH, DOWN_ODD].sort());
  await page.locator('#alert-filter-state').selectOption('acknowledged');
  await page.locator('#alerts-no-match').waitFor();
  assert.equal(await rows.count(), 0);
  await page.locator('#alert-filter-state').selectOption('');
  await page.locator('#alert-filter-severity').selectOption('');
  assert.deepEqual(
    await page.locator('#alert-filter-switch option').allTextContents(),
    ['Any switch', `${HOST} (${IP})`],
  );
  await page.locator('#alert-filter-switch').selectOption(IP);
  await rows.nth(3).waitFor();
  assert.equal(await rows.count(), 4);
  // Each row says the severity and the kind in words, never the internal key.
  const kinds = [...(await rows.locator('.cell-kind').allTextContents())].sort();
  assert.deepEqual(kinds, [
    'Critical · Environmental alarm',
    'Error · Syslog error',
    'Warning · Interface down',
    'Warning · Interface down',
  ]);
  assert.ok(!(await page.locator('#alerts-table').textContent()).includes(`${IP}:`));

  // Keys with slashes and with characters that mean something in a URL reach the server whole.
  for (const [subject, remaining] of [
    [DOWN_SLASH, '3'],
    [DOWN_ODD, '2'],
  ]) {
    const row = alertRow(page, subject);
    await row.getByRole('button', { name: 'Acknowledge' }).click();
    await page.getByText(`Acknowledged: ${subject}`).waitFor();
    await row.locator('.badge', { hasText: 'Acknowledged' }).waitFor();
    assert.equal(await row.getByRole('button', { name: 'Acknowledge' }).count(), 0);
    await badge.filter({ hasText: exactText(remaining) }).waitFor();
  }
  assert.deepEqual(await acknowledged(page, quelmo), {
    [DOWN_SLASH]: true,
    [DOWN_ODD]: true,
    [SYSLOG]: false,
    [ENVIRONMENT]: false,
  });

  await page.getByRole('button', { name: 'Acknowledge all' }).click();
  await page.getByText('All active alerts acknowledged.').waitFor();
  await badge.waitFor({ state: 'hidden' });
  // The message comes before the table is read again: wait for that reading.
  await page.locator('#alerts-table tr.alert-new').first().waitFor({ state: 'detached' });
  assert.equal(await page.locator('#alerts-table tr.alert-new').count(), 0);
  assert.deepEqual(Object.values(await acknowledged(page, quelmo)), [true, true, true, true]);

  // Acknowledged alerts stay listed, marked, after a reload.
  await page.reload();
  await rows.nth(3).waitFor();
  assert.equal(await page.locator('#alerts-table tr.alert-acknowledged').count(), 4);
  assert.equal(await badge.isVisible(), false);

  // The printable report lists the switch and the alerts, marked as acknowledged.
  await page.getByRole('link', { name: 'Printable report' }).click();
  const reportRow = page.locator(`#report-switches tbody tr[data-ip="${IP}"]`);
  await reportRow.waitFor();
  assert.deepEqual(await reportRow.locator('td').allTextContents(), [
    'Warning',
    HOST,
    IP,
    '1d 10h 17m 36s',
    '9 %',
    '1 / 4',
    '1',
    '1',
  ]);
  const reportAlerts = await page.locator('.report-alerts li').allTextContents();
  assert.equal(reportAlerts.length, 4);
  for (const item of reportAlerts) assert.match(item, / \(acknowledged\) — since \d{4}-\d\d-\d\d /);
  const syslogCells = await page.locator('#report-syslogs tbody td').allTextContents();
  assert.deepEqual(syslogCells.slice(0, 3), [HOST, 'Error', 'Power supply 2 failed']);
  // Stamped 1200 ticks after the switch started, and the switch has been up 1d 10h 17m 36s:
  // shown as the local time it was logged, 123,444 s before the poll.
  const logged = new Date(syslogCells[3].replace(' ', 'T')).getTime();
  assert.ok(Math.abs(logged - (Date.now() - 123_444_000)) < 120_000, syslogCells[3]);
  const tiles = await page.$$eval('#report-tiles .tile', (all) =>
    all.map((tile) => [tile.dataset.tile, tile.querySelector('.tile-value').textContent]),
  );
  assert.deepEqual(tiles, [
    ['ok', '0'],
    ['warning', '1'],
    ['critical', '0'],
    ['alerts', '4'],
  ]);

  // The CSV download holds the switch.
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.getByRole('button', { name: 'Download CSV' }).click(),
  ]);
  assert.match(download.suggestedFilename(), /^quelmo_\d{8}_\d{6}\.csv$/);
  const csv = await readFile(await download.path(), 'utf8');
  const lines = csv.split('\r\n');
  assert.match(lines[0], /^IP,Hostname,Location,Contact,Uptime,/);
  assert.match(lines[1], new RegExp(`^${IP.replaceAll('.', '\\.')},${HOST},Lab rack 3,`));
});
