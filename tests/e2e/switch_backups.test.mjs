// Backup and restore from a switch's page in Chromium, against the real server, OpenSSH's sshd
// running our IOS command-line emulator (tests/sim/ios_cli.py) and the server's own TFTP server:
// two backups, their comparison side by side, and a restore after a confirmation; a failed SSH
// login or connection told as such, without a hint about TFTP; Compare offered only with two
// backups; the form on one line on a wide screen and stacked on a phone.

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
  await form.locator('input[name="password"]').fill('Wrong-Pa55');
  await form.getByRole('button', { name: 'Back up now' }).click();
  const refused = page.locator('#switch-backup-card .message-error');
  await refused.waitFor({ timeout: 60_000 });
  assert.equal(await refused.textContent(), 'SSH login to 127.0.74.1 as iosuser was refused');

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

async function addSwitch(page, quelmo, ip) {
  const answer = await page.request.post(`${quelmo.baseUrl}/api/switches`, { data: { ip } });
  assert.equal(answer.status(), 200);
}

async function openBackupTab(page, quelmo, ip) {
  await page.goto(`${quelmo.baseUrl}/#/switches/${ip}`);
  await page.getByRole('tab', { name: 'Backups' }).click();
  await page.locator('#switch-backups').waitFor();
}

const backupName = (day) => `127_0_74_2_running_202612${day}_150405.cfg`;

test('a switch nobody answers SSH on: the error names the connection, not TFTP', async (t) => {
  // Nothing listens on 127.0.74.2: the connection is refused at once.
  const quelmo = await startQuelmo(t);
  const browser = await launchBrowser(t);
  const page = await browser.newPage();
  await logIn(page, quelmo, 'admin', quelmo.adminPassword);
  await addSwitch(page, quelmo, '127.0.74.2');
  await openBackupTab(page, quelmo, '127.0.74.2');
  const form = page.locator('#backup-form');
  await form.locator('input[name="username"]').fill('iosuser');
  await form.locator('input[name="password"]').fill(PASSWORD);
  await form.getByRole('button', { name: 'Back up now' }).click();
  const message = page.locator('#switch-backup-card .message-error');
  await message.waitFor({ timeout: 60_000 });
  const text = await message.textContent();
  assert.match(text, /^SSH connection to 127\.0\.74\.2 failed/);
  assert.doesNotMatch(text, /TFTP|UDP|Command sent/);
});

test('Compare the two latest is offered once the switch has two backups', async (t) => {
  const quelmo = await startQuelmo(t);
  const browser = await launchBrowser(t);
  const page = await browser.newPage();
  await logIn(page, quelmo, 'admin', quelmo.adminPassword);
  await addSwitch(page, quelmo, '127.0.74.2');
  await openBackupTab(page, quelmo, '127.0.74.2');
  const compare = page.getByRole('button', { name: 'Compare the two latest' });
  const cases = [
    { files: [], enabled: false, title: /there is none yet/ },
    { files: [backupName(14)], enabled: false, title: /there is only one/ },
    { files: [backupName(14), backupName(15)], enabled: true, title: /two latest backups/ },
  ];
  for (const { files, enabled, title } of cases) {
    for (const name of files) await writeFile(path.join(quelmo.dataDir, 'backups', name), config(10));
    await page.reload();
    await openBackupTab(page, quelmo, '127.0.74.2');
    await page.locator('#switch-backups li').nth(files.length - 1).or(page.locator('#switch-backups-empty')).waitFor();
    assert.equal(await compare.isEnabled(), enabled, `${files.length} backups`);
    assert.match(await compare.getAttribute('title'), title, `${files.length} backups`);
  }
  await compare.click();
  await page.locator('#diff-same').waitFor();
});

/** The boxes of the form's controls: { name, left, top, right, bottom }. */
function controlBoxes(page) {
  return page.locator('#backup-form').locator('input, select, button').evaluateAll((controls) =>
    controls.map((control) => {
      const box = control.getBoundingClientRect();
      return { name: control.name || control.textContent, left: box.left, top: box.top, right: box.right, bottom: box.bottom };
    }),
  );
}

const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

test('the backup form is one line on a wide screen and stacks cleanly on a phone', async (t) => {
  // Two backups, so that the choice of the one to restore holds real entries.
  const quelmo = await startQuelmo(t, {
    files: { [`backups/${backupName(14)}`]: config(10), [`backups/${backupName(15)}`]: config(20) },
  });
  const browser = await launchBrowser(t);
  const page = await browser.newPage();
  await logIn(page, quelmo, 'admin', quelmo.adminPassword);
  await addSwitch(page, quelmo, '127.0.74.2');
  for (const [width, height] of [[1440, 900], [390, 844]]) {
    await page.setViewportSize({ width, height });
    await openBackupTab(page, quelmo, '127.0.74.2');
    await page.locator('#switch-backups li').nth(1).waitFor();
    const boxes = await controlBoxes(page);
    assert.equal(boxes.length, 6, 'three fields, Back up now, the backup to restore and Restore');
    const card = await page.locator('#switch-backup-card').boundingBox();
    const pageWidth = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(pageWidth <= width, `${width} px: the page is ${pageWidth} px wide`);
    for (const box of boxes) {
      assert.ok(box.left >= card.x && box.right <= card.x + card.width, `${width} px: ${box.name} is outside the card`);
    }
    for (const [i, a] of boxes.entries()) {
      for (const b of boxes.slice(i + 1)) assert.ok(!overlaps(a, b), `${width} px: ${a.name} overlaps ${b.name}`);
    }
    if (width === 1440) {
      const lowestTop = Math.max(...boxes.map((box) => box.top));
      const highestBottom = Math.min(...boxes.map((box) => box.bottom));
      assert.ok(lowestTop < highestBottom, 'every control on one line');
    } else {
      // One field per line, each as wide as the form, one under the other.
      const fields = boxes.slice(0, 3);
      for (const field of fields) {
        assert.equal(field.left, fields[0].left, field.name);
        assert.equal(field.right, fields[0].right, field.name);
      }
      assert.ok(fields[0].bottom <= fields[1].top && fields[1].bottom <= fields[2].top, 'fields stacked');
      assert.ok(fields[0].right - fields[0].left > 0.75 * card.width, 'fields use the width of the phone');
    }
  }
});
