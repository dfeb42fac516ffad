// The events timeline in Chromium against the real server: syslog messages sent over UDP from a
// switch's own address appear live on the Events page and on the switch's Events tab, the
// filters (severity, search words) hold for live events too and survive a reload through the
// URL, the live updates pause and resume, "Load older" reads the next page, the set-up help
// names the port the receiver listens on, and Settings shows the counters and stores a change. The switch is 127.0.248.1, which no other test uses;
// the receivers take ephemeral ports, read back from /api/receivers.

import assert from 'node:assert/strict';
import dgram from 'node:dgram';
import { test } from 'node:test';
import { apiGet, launchBrowser, logIn, startQuelmo, startSimSwitch } from './harness.mjs';

const SWITCH = '127.0.248.1';
const SNMPREC = 'tests/sim/e2e-access-switch.snmprec';
/** Facility local7, as Catalyst switches send by default. */
const LOCAL7 = 23;

let sequence = 0;

/**
 * Sends syslog messages from `SWITCH` (the receiver trusts a switch only at its own
 * address, so the socket is bound to it) to the receiver on 127.0.0.1:`port`.
 */
async function sendSyslog(port, messages) {
  const socket = dgram.createSocket('udp4');
  await new Promise((resolve, reject) => {
    socket.once('error', reject);
    socket.bind({ address: SWITCH, port: 0 }, resolve);
  });
  try {
    for (const [severity, text] of messages) {
      // As IOS sends it: sequence number, uptime-style time stamp (clock not set), message.
      sequence += 1;
      const line = `<${LOCAL7 * 8 + severity}>${sequence}: *Dec 16 10:00:00.123: ${text}`;
      await new Promise((resolve, reject) =>
        socket.send(line, port, '127.0.0.1', (err) => (err ? reject(err) : resolve())),
      );
    }
  } finally {
    socket.close();
  }
}

const rowTexts = (page, root = '#events-table') =>
  page.locator(`${root} tbody tr.event-row td:nth-child(5)`).allTextContents();

test('syslog from a switch shows live on the Events page and its switch tab', async (t) => {
  await startSimSwitch(t, { address: SWITCH, snmprec: SNMPREC });
  const quelmo = await startQuelmo(t);
  const browser = await launchBrowser(t);
  const page = await browser.newPage();
  await logIn(page, quelmo, 'admin', quelmo.adminPassword);
  await page.request.post(`${quelmo.baseUrl}/api/switches`, { data: { ip: SWITCH } });
  const receivers = await apiGet(page, quelmo, '/api/receivers');
  assert.equal(receivers.syslog.running, true, JSON.stringify(receivers));
  const port = receivers.syslog.port;
  assert.ok(port > 0);

  // Syslog only (a severe message also raises an alert, which has its own row): nothing yet
  // for these words, and the empty state says why.
  await page.goto(`${quelmo.baseUrl}/#/events/kind=syslog&q=UPDOWN`);
  await page.locator('#events-empty', { hasText: 'No events match these filters.' }).waitFor();
  assert.equal(await page.locator('#events-search').inputValue(), 'UPDOWN');

  // Live, with the search applied to what arrives: the link message shows, the other does not.
  await sendSyslog(port, [
    [6, '%SYS-6-LOGGINGHOST_STARTSTOP: Logging to host started'],
    [3, '%LINK-3-UPDOWN: Interface GigabitEthernet1/0/1, changed state to down'],
  ]);
  const linkRow = page.locator('#events-table tr.event-row', { hasText: 'changed state to down' });
  await linkRow.waitFor();
  assert.deepEqual(await rowTexts(page), ['%LINK-3-UPDOWN: Interface GigabitEthernet1/0/1, changed state to down']);
  assert.match(await linkRow.locator('td:nth-child(4)').textContent(), /^Error$/);
  assert.match(await linkRow.locator('td:nth-child(2)').textContent(), new RegExp(`\\(${SWITCH.replaceAll('.', '\\.')}\\)$`));

  // Severity "Error or worse" instead of words; the choice lands in the URL and survives a reload.
  await page.locator('#events-search').fill('');
  await page.locator('#events-severity').selectOption('3');
  await page.locator('#events-table tr.event-row').first().waitFor();
  assert.match(page.url(), /#\/events\/kind=syslog&severity=3$/);
  await page.reload();
  assert.equal(await page.locator('#events-severity').inputValue(), '3');
  await linkRow.waitFor();
  assert.equal((await rowTexts(page)).some((text) => text.includes('LOGGINGHOST')), false);

  // Paused: a new error waits and is counted; resumed, it is at the top.
  await page.locator('#events-pause').click();
  await sendSyslog(port, [[2, '%PLATFORM-2-FAN: Fan tray 1 failed']]);
  await page.locator('#events-pending', { hasText: '1 new event waiting.' }).waitFor();
  assert.equal((await rowTexts(page)).some((text) => text.includes('Fan tray')), false);
  await page.locator('#events-pause').click();
  assert.equal((await rowTexts(page))[0], '%PLATFORM-2-FAN: Fan tray 1 failed');

  // More than a page: the first 100 show, "Load older" brings the rest.
  const burst = Array.from({ length: 120 }, (_, i) => [4, `%BURST-4-TEST: message ${i}`]);
  await sendSyslog(port, burst);
  const deadline = Date.now() + 20_000;
  while ((await apiGet(page, quelmo, '/api/events/history?q=BURST&limit=1000')).events.length < burst.length) {
    if (Date.now() > deadline) throw new Error('the burst was not stored in time');
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  await page.goto(`${quelmo.baseUrl}/#/events/q=BURST`);
  await page.locator('#events-older').waitFor();
  assert.equal((await rowTexts(page)).length, 100);
  assert.equal((await rowTexts(page))[0], '%BURST-4-TEST: message 119');
  await page.locator('#events-older').click();
  await page.locator('#events-older').waitFor({ state: 'hidden' });
  const all = await rowTexts(page);
  assert.equal(all.length, burst.length);
  assert.equal(all.at(-1), '%BURST-4-TEST: message 0');

  // The switch's own tab: the same timeline for this switch, live, and the lines to configure.
  await page.goto(`${quelmo.baseUrl}/#/switches/${SWITCH}`);
  await page.getByRole('tab', { name: 'Events' }).click();
  await page.locator('#switch-events tr.event-row', { hasText: '%BURST-4-TEST: message 119' }).waitFor();
  await sendSyslog(port, [[5, '%LINEPROTO-5-UPDOWN: Line protocol on Interface GigabitEthernet1/0/2, changed state to up']]);
  await page.locator('#switch-events tr.event-row', { hasText: 'Line protocol on Interface' }).waitFor();
  assert.equal(await page.locator('#switch-events #events-switch').count(), 0);
  const lines = await page.locator('#event-setup-lines').textContent();
  const address = receivers.address || '<quelmo-address>';
  assert.match(lines, new RegExp(`^logging host ${address.replaceAll('.', '\\.')} transport udp port ${port}$`, 'm'));
  assert.match(lines, /^snmp-server host \S+ version 2c <community>( udp-port \d+)?$/m);

  // Settings: the receivers' counters, and a changed retention stored through the form.
  await page.goto(`${quelmo.baseUrl}/#/settings`);
  const settings = page.locator('#event-settings-form');
  await settings.waitFor();
  const accepted = page.locator('#receiver-counters tr', { hasText: 'Accepted' }).locator('td').first();
  assert.ok(Number((await accepted.textContent()).replaceAll(',', '')) >= burst.length + 4);
  await settings.locator('input[name="retention_days"]').fill('14');
  await settings.getByRole('button', { name: 'Save' }).click();
  await page.locator('#event-settings-message.message-success').waitFor();
  assert.equal((await apiGet(page, quelmo, '/api/events/settings')).retention_days, 14);
});
