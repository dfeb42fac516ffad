// Backup and restore from a switch's page in Chromium, against the real server, OpenSSH's sshd
// running our IOS command-line emulator (tests/sim/ios_cli.py) and the server's own TFTP server:
// two backups, their comparison side by side, and a restore after a confirmation.

import assert from 'node:assert/strict';
import { chmod, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import {
  apiGet,
  launchBrowser,
  logIn,
  sshSwitchSupported,
  startQuelmo,
  startSshSwitch,
} from './harness.mjs';

const PASSWORD = 'Login-Pa55';
const config = (vlan) => `!\nhostname lab-sw\n${'!'.repeat(120)}\nvlan ${vlan}\n name users\nend\n`;

test('a switch is backed up twice, compared and restored from its page', async (t) => {
  if (!(await sshSwitchSupported())) {
    t.skip('needs root and sshd');
    return;
  }
  const quelmo = await startQuelmo(t);
  const browser = await launchBrowser(t);
  const page = await browser.newPage();
  await logIn(page, quelmo, 'admin', quelmo.adminPassword);
  const { tftp_port: tftpPort } = await apiGet(page, quelmo, '/api/backup_server');
  // The emulator runs as another user: its files live in a folder anyone can use.
  const folder = await mkdtemp(path.join(os.tmpdir(), 'quelmo-e2e-switch-'));
  t.after(() => rm(folder, { recursive: true, force: true }));
  await chmod(folder, 0o777);
  const configFile = path.join(folder, 'running-config');
  const loadedFile = path.join(folder, 'loaded');
  await writeFile(configFile, config(10), { mode: 0o666 });
  await chmod(configFile, 0o666);
  await startSshSwitch(t, {
    address: '127.0.74.1',
    password: PASSWORD,
    options: ['--tftp-port', String(tftpPort), '--config', configFile, '--loaded', loadedFile, '--confirm'],
  });
  const answer = await page.request.post(`${quelmo.baseUrl}/api/switches`, { data: { ip: '127.0.74.1' } });
  assert.equal(answer.status(), 200);

  await page.goto(`${quelmo.baseUrl}/#/switches/127.0.74.1`);
  await page.getByRole('tab', { name: 'Backups' }).click();
  const form = page.locator('#backup-form');
  await form.locator('input[name="username"]').fill('iosuser');
  await form.locator('input[name="password"]').fill(PASSWORD);
  await form.getByRole('button', { name: 'Back up now' }).click();
  await page.locator('#switch-backup-card .message-success', { hasText: 'Backup stored:' }).waitFor({ timeout: 60_000 });
  const consoleText = await page.locator('#ssh-console').textContent();
  assert.match(consoleText, /bytes copied/);
  assert.ok(!consoleText.includes(PASSWORD));

  await new Promise((resolve) => setTimeout(resolve, 1100)); // a new name needs a new second
  await writeFile(configFile, config(20));
  await form.getByRole('button', { name: 'Back up now' }).click();
  await page.locator('#switch-backups li').nth(1).waitFor({ timeout: 60_000 });

  await page.getByRole('button', { name: 'Compare the two latest' }).click();
  await page.locator('#diff-table td.diff-remove', { hasText: 'vlan 10' }).waitFor();
  await page.locator('#diff-table td.diff-add', { hasText: 'vlan 20' }).waitFor();

  await page.getByRole('button', { name: 'Restore…' }).click();
  const dialog = page.locator('dialog');
  await dialog.getByText(/127_0_74_1_running_\d{8}_\d{6}\.cfg into the running configuration of 127\.0\.74\.1/).waitFor();
  await dialog.getByRole('button', { name: 'Restore' }).click();
  await page.locator('#switch-backup-card .message-success', { hasText: 'loaded into 127.0.74.1' }).waitFor({ timeout: 60_000 });
  assert.equal(await readFile(loadedFile, 'utf8'), config(20));
  assert.match(await page.locator('#ssh-console').textContent(), /\[OK - \d+ bytes\]/);
});
