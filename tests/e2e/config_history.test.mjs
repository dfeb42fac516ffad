// The configuration history in Chromium, against the real server, OpenSSH's sshd running our IOS
// command-line emulator (tests/sim/ios_cli.py) and the server's own TFTP server: a backup file
// of ten days ago is taken in as the first version; two backups with a change between them
// become two more, the latest appearing in the open Versions tab as the live stream reports it;
// their comparison shows the changed line; the text of a version hides its secret from an
// operator and shows it to an administrator who asks; an older version is loaded back into the
// switch; the Changes card of the Backups area lists the switch with what changed since the
// version before the range; the switch's backup method and the history settings are saved and
// the history downloaded.

import assert from 'node:assert/strict';
import { chmod, mkdir, mkdtemp, readFile, rm, utimes, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { apiGet, launchBrowser, logIn, sshSwitchSupported, startQuelmo, startSshSwitch } from './harness.mjs';

const IP = '127.0.78.1';
const PASSWORD = 'Login-Pa55';
const OPERATOR = { username: 'operator-1', password: 'Operat0r-pass' };
const SECRET = '$1$hist$abcdefghijkl';
// The secret sits next to the changed line, so that the comparison shows it as context; the
// line of "!" makes the file longer than the shortest one taken as a backup.
const config = (vlan) => `!\n${'!'.repeat(120)}\nhostname lab-sw\nenable secret 5 ${SECRET}\nvlan ${vlan}\n name users\nend\n`;

async function backUp(page, quelmo) {
  const answer = await page.request.post(`${quelmo.baseUrl}/api/switch/${IP}/backup`, {
    data: { username: 'iosuser', password: PASSWORD, enable_password: '' },
    timeout: 60_000,
  });
  assert.equal(answer.status(), 200, await answer.text());
}

async function openVersions(page, quelmo) {
  await page.goto(`${quelmo.baseUrl}/#/switches/${IP}`);
  await page.getByRole('tab', { name: 'Versions' }).click();
}

test('two backups with a change become two versions, compared, read by role and restored', async (t) => {
  if (!(await sshSwitchSupported())) {
    t.skip('needs root and sshd');
    return;
  }
  const home = await mkdtemp(path.join(os.tmpdir(), 'quelmo-e2e-home-'));
  const imported = path.join(home, 'Quelmo', 'backups', '127_0_78_1_running_20261201_150405.cfg');
  await mkdir(path.dirname(imported), { recursive: true });
  await writeFile(imported, config(5));
  const tenDaysAgo = new Date(Date.now() - 10 * 24 * 3600 * 1000);
  await utimes(imported, tenDaysAgo, tenDaysAgo);
  const quelmo = await startQuelmo(t, { home });
  t.after(() => rm(home, { recursive: true, force: true }));
  const browser = await launchBrowser(t);
  const page = await browser.newPage();
  await logIn(page, quelmo, 'admin', quelmo.adminPassword);
  const created = await page.request.post(`${quelmo.baseUrl}/api/users`, { data: { ...OPERATOR, role: 'user' } });
  assert.equal(created.status(), 200, await created.text());
  const { tftp_port: tftpPort } = await apiGet(page, quelmo, '/api/backup_server');
  // The emulator runs as another user: its files live in a folder anyone can use.
  const folder = await mkdtemp(path.join(os.tmpdir(), 'quelmo-e2e-history-'));
  t.after(() => rm(folder, { recursive: true, force: true }));
  await chmod(folder, 0o777);
  const configFile = path.join(folder, 'running-config');
  const loadedFile = path.join(folder, 'loaded');
  await writeFile(configFile, config(10), { mode: 0o666 });
  await chmod(configFile, 0o666);
  await startSshSwitch(t, {
    address: IP,
    password: PASSWORD,
    options: ['--tftp-port', String(tftpPort), '--config', configFile, '--loaded', loadedFile, '--confirm'],
  });
  const added = await page.request.post(`${quelmo.baseUrl}/api/switches`, { data: { ip: IP } });
  assert.equal(added.status(), 200);

  await backUp(page, quelmo);
  await openVersions(page, quelmo);
  const rows = page.locator('#versions-table tbody tr');
  await rows.nth(1).waitFor();
  assert.equal(await rows.count(), 2);
  await page.locator('#versions-checked', { hasText: /^Last checked \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.$/ }).waitFor();

  // The second version appears in the open tab, told by the live stream.
  await new Promise((resolve) => setTimeout(resolve, 1100)); // a new backup name needs a new second
  await writeFile(configFile, config(20));
  await backUp(page, quelmo);
  await rows.nth(2).waitFor({ timeout: 20_000 });
  assert.equal(await rows.count(), 3);
  assert.deepEqual(await rows.locator('td:nth-child(4)').allTextContents(), ['admin', 'admin', 'Imported backup']);
  assert.deepEqual(await rows.locator('.line-counts').allTextContents(), ['+1 −1', '+1 −1', '+7 −0']);

  await page.getByRole('button', { name: 'Compare', exact: true }).click();
  await page.locator('#version-diff td.diff-remove', { hasText: 'vlan 10' }).waitFor();
  await page.locator('#version-diff td.diff-add', { hasText: 'vlan 20' }).waitFor();
  assert.ok(!(await page.locator('#version-diff').textContent()).includes(SECRET));

  // An administrator reads the text masked, and with its secret once asked.
  const text = page.locator('#version-text');
  await rows.first().getByRole('button', { name: 'View' }).click();
  await text.filter({ hasText: 'vlan 20' }).waitFor();
  assert.ok(!(await text.textContent()).includes(SECRET));
  await page.locator('#version-secrets').check();
  await text.filter({ hasText: SECRET }).waitFor();

  await rows.nth(1).getByRole('button', { name: 'Restore this version' }).click();
  const dialog = page.locator('dialog');
  await dialog.locator('input[name="username"]').fill('iosuser');
  await dialog.locator('input[name="password"]').fill(PASSWORD);
  await dialog.getByRole('button', { name: 'Restore' }).click();
  await page.locator('#switch-versions-card .message-success', { hasText: `loaded into ${IP}` }).waitFor({ timeout: 60_000 });
  assert.equal(await readFile(loadedFile, 'utf8'), config(10), 'the older version, with its secret');

  const method = page.locator('#backup-method');
  assert.equal(await method.inputValue(), 'default');
  await page.locator('#backup-method-effective', { hasText: 'Backups use the default, TFTP.' }).waitFor();
  await method.selectOption('ssh');
  await page.waitForFunction(async (ip) => (await (await fetch(`/api/switch/${ip}/backup_method`)).json()).method === 'ssh', IP);

  // The Changes card lists the switch and opens to what changed.
  await page.goto(`${quelmo.baseUrl}/#/backups`);
  const change = page.locator(`#changes-table tbody tr[data-ip="${IP}"]`);
  await change.waitFor();
  // Summed over the range's two versions, each of which changed one line.
  assert.equal((await change.locator('.line-counts').textContent()).trim(), '+2 −2');
  await change.getByRole('button', { name: /What changed/ }).click();
  const detail = page.locator('#changes-table .change-detail');
  await detail.locator('td.diff-remove', { hasText: 'vlan 5' }).waitFor();
  await detail.locator('td.diff-add', { hasText: 'vlan 20' }).waitFor();
  const shown24h = await page.locator('#changes-table').elementHandle();
  await Promise.all([
    page.waitForResponse((response) => response.url().endsWith('/api/changes?since=7d') && response.ok()),
    page.getByRole('button', { name: 'Last 7 days' }).click(),
  ]);
  await shown24h.waitForElementState('hidden'); // replaced by the list of the 7 days
  await change.waitFor();

  await page.locator('#history-notify').uncheck();
  await page.locator('#history-recipients').fill('net@example.test, ops@example.test');
  await page.locator('#history-default-method').selectOption('ssh');
  await page.locator('#history-settings-form').getByRole('button', { name: 'Save' }).click();
  await page.locator('#history-settings-form .message-success').waitFor();
  assert.deepEqual(await apiGet(page, quelmo, '/api/config_history/settings'), {
    notify: false,
    recipients: ['net@example.test', 'ops@example.test'],
    default_method: 'ssh',
  });

  const [bundle] = await Promise.all([
    page.waitForEvent('download'),
    page.getByRole('link', { name: 'Download history (git bundle)' }).click(),
  ]);
  assert.equal(bundle.suggestedFilename(), 'quelmo.bundle');
  assert.match(await readFile(await bundle.path(), 'latin1'), /^# v2 git bundle\n/);

  // An operator reads the versions and their comparison with the secret masked, and cannot restore.
  await browser.clearCookies();
  await logIn(page, quelmo, OPERATOR.username, OPERATOR.password);
  await openVersions(page, quelmo);
  await rows.nth(2).waitFor();
  assert.equal(await page.locator('#version-secrets').count(), 0);
  const restore = rows.first().getByRole('button', { name: 'Restore this version' });
  assert.equal(await restore.isDisabled(), true);
  assert.equal(await page.locator('#backup-method').isDisabled(), true);
  await page.getByRole('button', { name: 'Compare', exact: true }).click();
  await page.locator('#version-diff td', { hasText: 'enable secret 5 <removed>' }).first().waitFor();
  assert.ok(!(await page.locator('#version-diff').textContent()).includes(SECRET));
  await rows.first().getByRole('button', { name: 'View' }).click();
  await text.filter({ hasText: 'enable secret 5 <removed>' }).waitFor();
  assert.ok(!(await text.textContent()).includes(SECRET));
  const raw = await page.request.get(`${quelmo.baseUrl}/api/switch/${IP}/versions/${await rows.first().getAttribute('data-id')}?raw=1`);
  assert.equal(raw.status(), 403);
});
