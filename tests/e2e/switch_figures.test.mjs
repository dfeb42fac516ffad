// Figures of the Switches area in Chromium against the real server: a switch not yet polled is
// counted as pending (not OK) until its first poll ends, and an interface carrying more than its
// reported speed reads "over speed" instead of a percentage in the thousands.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { exactText, launchBrowser, logIn, startQuelmo, startSimSwitch } from './harness.mjs';

const ANSWERING = '127.0.83.1';
const SILENT = '127.0.83.2'; // nothing listens: its first poll ends only after the SNMP time-outs

function tileValue(page, key) {
  return page.locator(`#summary-tiles [data-tile="${key}"] .tile-value`);
}

test('a switch not yet polled is pending, and over-speed traffic is named', async (t) => {
  await startSimSwitch(t, { address: ANSWERING, snmprec: 'tests/sim/catalyst-3750g.snmprec' });
  const quelmo = await startQuelmo(t, {
    files: { 'switches.json': JSON.stringify({ switches: [{ ip: ANSWERING }, { ip: SILENT }] }) },
  });
  const browser = await launchBrowser(t);
  const page = await browser.newPage();
  await logIn(page, quelmo, 'admin', quelmo.adminPassword);

  // While the silent switch waits for its answer it is pending, and counted nowhere else.
  await tileValue(page, 'warning').filter({ hasText: exactText('1') }).waitFor({ timeout: 20_000 });
  assert.equal(await tileValue(page, 'pending').textContent(), '1');
  assert.equal(await tileValue(page, 'ok').textContent(), '0');
  assert.equal(await tileValue(page, 'critical').textContent(), '0');
  // Once its poll has failed it is critical, and nothing is pending.
  await tileValue(page, 'critical').filter({ hasText: exactText('1') }).waitFor({ timeout: 30_000 });
  assert.equal(await tileValue(page, 'pending').textContent(), '0');
  assert.equal(await tileValue(page, 'ok').textContent(), '0');

  // A simulated switch's counters do not move, so the answer of the real server is given the
  // figure a switch reporting 10 Mbit/s on a busy gigabit port produces.
  const changed = {};
  await page.route(`**/api/switch/${ANSWERING}`, async (route) => {
    const response = await route.fetch();
    const sw = await response.json();
    sw.interfaces[0].util_pct = 2676.4;
    sw.interfaces[1].util_pct = 95.5;
    changed.over = sw.interfaces[0].description;
    changed.hot = sw.interfaces[1].description;
    await route.fulfill({ response, json: sw });
  });
  await page.goto(`${quelmo.baseUrl}/#/switches/${ANSWERING}`);
  const utilisationOf = (name) =>
    page
      .locator('#interfaces-table tbody tr', {
        has: page.locator('td.cell-name', { hasText: exactText(name) }),
      })
      .locator('td.cell-util');
  await page.locator('#interfaces-table tbody tr').nth(1).waitFor();
  const over = utilisationOf(changed.over);
  assert.equal(await over.textContent(), 'over speed');
  assert.match(await over.getAttribute('title'), /reported speed is below the real one/);
  assert.match(await utilisationOf(changed.hot).textContent(), /^95[.,]5\s?%\s*high$/);
});
