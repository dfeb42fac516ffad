// The Backups area in Chromium against the real server: the list of the backup folder with the
// switch each file belongs to, the filter by switch, download and delete, and the empty state.

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { test } from 'node:test';
import { apiGet, exactText, launchBrowser, logIn, startQuelmo } from './harness.mjs';

test('backups are listed by switch, downloaded and deleted', async (t) => {
  const quelmo = await startQuelmo(t, {
    files: {
      'backups/127_0_71_1_running_20261214_150405.cfg': 'hostname edge-1\r\nend\r\n',
      'backups/127_0_71_1_scheduled_20261213_190000.cfg': 'hostname edge-1\nend\n',
      'backups/127_0_71_10_running_20261214_150405.cfg': 'hostname edge-10\n',
      'backups/manual.cfg': 'hostname lab\n',
      'backups/notes.txt': 'not a backup',
    },
  });
  const browser = await launchBrowser(t);
  const page = await browser.newPage();
  await logIn(page, quelmo, 'admin', quelmo.adminPassword);
  for (const ip of ['127.0.71.1', '127.0.71.10']) {
    const answer = await page.request.post(`${quelmo.baseUrl}/api/switches`, { data: { ip } });
    assert.equal(answer.status(), 200);
  }

  await page.goto(`${quelmo.baseUrl}/#/backups`);
  const rows = page.locator('#backups-table tbody tr');
  await rows.nth(3).waitFor();
  assert.equal(await rows.count(), 4);
  await page.locator('#backup-server', { hasText: /UDP port (69|6969)/ }).waitFor();

  await page.locator('#backup-filter').selectOption('127.0.71.1');
  assert.equal(await rows.count(), 2, 'the backups of 127.0.71.10 are not those of 127.0.71.1');
  const scheduled = rows.filter({ hasText: 'scheduled' });
  assert.deepEqual((await scheduled.locator('td').allTextContents()).slice(0, 2), [
    '127.0.71.1',
    'scheduled',
  ]);
  await page.locator('#backup-filter').selectOption('-');
  assert.deepEqual(await rows.locator('td.cell-mono').allTextContents(), ['manual.cfg']);
  await page.locator('#backup-filter').selectOption('');

  const running = rows.filter({ has: page.locator('td', { hasText: exactText('127_0_71_1_running_20261214_150405.cfg') }) });
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    running.getByRole('button', { name: 'Download' }).click(),
  ]);
  assert.equal(download.suggestedFilename(), '127_0_71_1_running_20261214_150405.cfg');
  assert.equal(await readFile(await download.path(), 'utf8'), 'hostname edge-1\nend\n');

  await running.getByRole('button', { name: /^Delete/ }).click();
  await page.locator('dialog').getByRole('button', { name: 'Delete' }).click();
  await rows.nth(2).waitFor();
  await page.waitForFunction(() => document.querySelectorAll('#backups-table tbody tr').length === 3);
  const left = (await apiGet(page, quelmo, '/api/backups')).map((b) => b.filename).sort();
  assert.deepEqual(left, [
    '127_0_71_10_running_20261214_150405.cfg',
    '127_0_71_1_scheduled_20261213_190000.cfg',
    'manual.cfg',
  ]);
});

test('an empty backup folder says so', async (t) => {
  const quelmo = await startQuelmo(t);
  const browser = await launchBrowser(t);
  const page = await browser.newPage();
  await logIn(page, quelmo, 'admin', quelmo.adminPassword);
  await page.goto(`${quelmo.baseUrl}/#/backups`);
  await page.locator('#backups-empty', { hasText: 'No backups yet.' }).waitFor();
});
