// The alert settings in Chromium against the real server and a real SMTP server on loopback:
// saving keeps the password masked and stored, the test e-mail and the daily report go out with
// the saved settings, and a failing send is reported.

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import net from 'node:net';
import path from 'node:path';
import { test } from 'node:test';
import { apiGet, launchBrowser, logIn, startQuelmo, startSmtpServer } from './harness.mjs';

const MASK = '********';
const SMTP_USER = 'quelmo-alerts';
const SMTP_PASSWORD = 'Sm7p-secret!';

/** A TCP port on 127.0.0.1 that nothing listens on (bound, then released). */
function closedPort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function field(page, name) {
  return page.locator(`#alert-settings-form [name="${name}"]`);
}

async function save(page) {
  await page.locator('#alert-settings-form').getByRole('button', { name: 'Save' }).click();
  await page.locator('.view-settings .message-success', { hasText: 'Alert settings saved.' }).waitFor();
}

/** Waits until the SMTP server has received `count` messages and returns them. */
async function waitForMessages(smtp, count) {
  const deadline = Date.now() + 20_000;
  for (;;) {
    const messages = await smtp.messages();
    if (messages.length >= count) return messages;
    if (Date.now() > deadline) throw new Error(`${messages.length} of ${count} e-mails arrived`);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

test('alert settings are saved with the password masked and used for e-mail', async (t) => {
  const smtp = await startSmtpServer(t, { auth: `${SMTP_USER}:${SMTP_PASSWORD}` });
  const quelmo = await startQuelmo(t);
  const browser = await launchBrowser(t);
  const page = await browser.newPage();
  await logIn(page, quelmo, 'admin', quelmo.adminPassword);
  await page.locator('#nav-list a', { hasText: 'Settings' }).click();
  await page.locator('#alert-settings-form').waitFor();
  assert.equal(await field(page, 'smtp.password').getAttribute('type'), 'password');
  assert.equal(await field(page, 'smtp.password').inputValue(), '', 'no password stored yet');

  await field(page, 'smtp.host').fill('127.0.0.1');
  await field(page, 'smtp.port').fill(String(smtp.port));
  await field(page, 'smtp.username').fill(SMTP_USER);
  await field(page, 'smtp.password').fill(SMTP_PASSWORD);
  await field(page, 'email.from').fill('quelmo@example.test');
  await field(page, 'email.to').fill('noc@example.test,\nops@example.test');
  await field(page, 'email.subject_prefix').fill('[Lab]');
  await field(page, 'thresholds.cpu_pct').fill('85.5');
  await field(page, 'thresholds.syslog_alert_severity').selectOption('4');
  await field(page, 'thresholds.flap_count').fill('7');
  await field(page, 'triggers.high_cpu').uncheck();
  const switchDown = page.getByLabel('Switch unreachable');
  assert.equal(await switchDown.isChecked(), true, 'on until turned off');
  await switchDown.uncheck();
  await save(page);

  // The password is shown as the mask only, on the page and in the API.
  assert.equal(await field(page, 'smtp.password').inputValue(), MASK);
  const settings = await apiGet(page, quelmo, '/api/alert_config');
  assert.equal(settings.smtp.password, MASK);
  assert.deepEqual(
    [settings.smtp.host, settings.smtp.port, settings.smtp.username],
    ['127.0.0.1', smtp.port, SMTP_USER],
  );
  assert.deepEqual(settings.email, {
    from: 'quelmo@example.test',
    to: ['noc@example.test', 'ops@example.test'],
    subject_prefix: '[Lab]',
  });
  assert.deepEqual(settings.thresholds, {
    cpu_pct: 85.5,
    mem_pct: 90,
    syslog_alert_severity: 4,
    flap_count: 7,
    flap_window_s: 300,
  });
  assert.equal(settings.triggers.flapping, true);
  assert.equal(settings.triggers.high_cpu, false);
  assert.equal(settings.triggers.interface_down, true);
  assert.equal(settings.triggers.switch_down, false);

  // Saving again sends the mask back, which keeps the stored password.
  await page.reload();
  await page.locator('#alert-settings-form').waitFor();
  assert.equal(await field(page, 'smtp.password').inputValue(), MASK);
  assert.equal(await field(page, 'thresholds.cpu_pct').inputValue(), '85.5');
  assert.equal(await field(page, 'thresholds.syslog_alert_severity').inputValue(), '4');
  assert.equal(await field(page, 'triggers.high_cpu').isChecked(), false);
  assert.equal(await field(page, 'triggers.switch_down').isChecked(), false);
  await field(page, 'email.subject_prefix').fill('[Quelmo lab]');
  await save(page);
  assert.equal(await field(page, 'smtp.password').inputValue(), MASK);
  const stored = JSON.parse(await readFile(path.join(quelmo.dataDir, 'alert_config.json'), 'utf8'));
  assert.equal(stored.smtp.password, SMTP_PASSWORD);

  // The test e-mail logs in with the stored password (the server refuses any other, the mask
  // included, and the send would fail).
  const testButton = page.getByRole('button', { name: 'Send test e-mail' });
  await testButton.click();
  await page.getByText('The test e-mail was sent.').waitFor({ timeout: 30_000 });
  let [message] = await waitForMessages(smtp, 1);
  const commands = (await readFile(path.join(smtp.folder, 'commands.jsonl'), 'utf8'))
    .trim()
    .split('\n')
    .map((line) => JSON.parse(line).command);
  assert.ok(commands.includes('AUTH'), `no login: ${commands.join(' ')}`);
  assert.equal(message.subject, '[Quelmo lab] Test Alert — Quelmo Switch Monitor');
  assert.deepEqual(message.rcpt_tos, ['noc@example.test', 'ops@example.test']);

  // Unsaved changes are not what the test would use: the page says so instead of sending.
  await field(page, 'smtp.host').fill('127.0.0.2');
  await testButton.click();
  await page.getByText('Save the settings first').waitFor();
  await field(page, 'smtp.host').fill('127.0.0.1');

  // The daily report goes out with the same settings.
  await page.locator('#nav-list a', { hasText: 'Alerts' }).click();
  await page.getByRole('button', { name: 'Send report now' }).click();
  await page.getByText('The daily report is being sent').waitFor();
  [, message] = await waitForMessages(smtp, 2);
  assert.match(message.subject, /^\[Quelmo lab\] Daily Health Report — \d{4}-\d\d-\d\d \d\d:\d\d$/);

  // A server that cannot be reached: the failure is shown.
  await page.locator('#nav-list a', { hasText: 'Settings' }).click();
  await page.locator('#alert-settings-form').waitFor();
  await field(page, 'smtp.port').fill(String(await closedPort()));
  await save(page);
  await page.getByRole('button', { name: 'Send test e-mail' }).click();
  // The reason is shown beside the button.
  await page
    .locator('#test-email-status', { hasText: /^The test e-mail could not be sent: \S.+/ })
    .waitFor({ timeout: 30_000 });
});
