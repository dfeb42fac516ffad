// How long the dashboard's first view takes to become usable on loopback with
// 20 and 1,000 switches in the inventory: from the start of navigation to "/" until
// every row of the switch table is on the page. Run by hand:
//   node --test bench/first_view.mjs
// The switches are loopback addresses on which nothing listens.

import { test } from 'node:test';
import { launchBrowser, logIn, startQuelmo } from '../tests/e2e/harness.mjs';

for (const count of [20, 1000]) {
test(`first view with ${count} switches`, async (t) => {
  const switches = [];
  for (let n = 0; n < count; n++) {
    switches.push({ ip: `127.1.${Math.floor(n / 250)}.${(n % 250) + 1}`, community: 'public' });
  }
  const server = await startQuelmo(t, {
    files: { 'switches.json': JSON.stringify({ switches }) },
  });
  const browser = await launchBrowser(t);
  const page = await browser.newPage();
  await logIn(page, server, 'admin', server.adminPassword);

  const times = [];
  for (let run = 0; run < 5; run++) {
    const started = Date.now();
    await page.goto(`${server.baseUrl}/`);
    await page.waitForFunction(
      (expected) => document.querySelectorAll('#switches-table tbody tr').length === expected,
      count,
      { timeout: 10_000 },
    );
    times.push(Date.now() - started);
  }
  console.log(`${count} switches: first view usable after (ms, 5 loads): ${times.join(', ')}`);
});
}
