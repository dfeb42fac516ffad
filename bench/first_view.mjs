// How long the dashboard's first view takes to become usable on loopback with
// 20 and 1,000 switches in the inventory: from the start of navigation to "/" until the
// switch table knows every switch and shows rows down to the bottom of the window (the table
// puts only the rows on screen into the page), or every row when they all fit. Run by hand:
//   node --test bench/first_view.mjs
// The switches are loopback addresses on which nothing listens.

import { test } from 'node:test';
import { launchBrowser, logIn, startQuelmo } from '../tests/e2e/harness.mjs';

/** In the page: whether the table lists `expected` switches and its rows fill the window. */
function tableUsable(expected) {
  const table = document.querySelector('#switches-table');
  if (!table || table.dataset.total !== String(expected)) return false;
  const rows = table.querySelectorAll('tbody tr[data-ip]');
  if (rows.length === expected) return true;
  const last = rows[rows.length - 1];
  return Boolean(last) && last.getBoundingClientRect().bottom >= window.innerHeight;
}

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
  const drawn = [];
  for (let run = 0; run < 5; run++) {
    const started = Date.now();
    await page.goto(`${server.baseUrl}/`);
    await page.waitForFunction(tableUsable, count, { timeout: 10_000, polling: 'raf' });
    times.push(Date.now() - started);
    drawn.push(await page.locator('#switches-table tbody tr[data-ip]').count());
  }
  console.log(
    `${count} switches: first view usable after (ms, 5 loads): ${times.join(', ')}` +
      ` (rows in the page: ${drawn.join(', ')})`,
  );
});
}
