// The Sites area and the Enterprise settings in Chromium against the real server, on loopback
// only: sites are created and edited with an ordered list of SNMP profiles, discovered (two
// simulated switches on 127.0.97.2 and 127.0.97.5, each answering one of the site's profiles),
// activated and deleted; a plain user sees no administrator's action; the
// Enterprise link is saved with its key masked, tested and pushed to a central dashboard the
// test runs itself on 127.0.0.1. The server runs with name lookups kept on the machine.

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { test } from 'node:test';
import {
  apiGet,
  exactText,
  freePort,
  launchBrowser,
  logIn,
  startQuelmo,
  startSimSwitch,
} from './harness.mjs';

const MASK = '********';
const SWITCH_A = { address: '127.0.97.2', community: 'sites-e2e-alpha', snmprec: 'tests/sim/layer2-sw3.snmprec', hostname: 'sw3' };
const SWITCH_B = { address: '127.0.97.5', community: 'sites-e2e-bravo', snmprec: 'tests/sim/layer2-sw1.snmprec', hostname: 'sw1.lab.example' };
const RETIRED = 'sites-e2e-retired';
/** In the monitor before a site is activated; in no site's subnets. */
const UNRELATED_IP = '127.0.97.9';

async function openArea(t, area) {
  const quelmo = await startQuelmo(t, { localDns: true });
  const browser = await launchBrowser(t);
  const page = await browser.newPage();
  await logIn(page, quelmo, 'admin', quelmo.adminPassword);
  await page.goto(`${quelmo.baseUrl}/#/${area}`);
  return { quelmo, browser, page };
}

function siteRow(page, name) {
  return page.locator('#sites-table tbody tr').filter({ has: page.getByRole('link', { name: exactText(name) }) });
}

const openDialog = (page) => page.locator('dialog[open]');

function panelMessage(page, kind, text) {
  return page.locator(`.view-sites > .message-${kind}`, { hasText: exactText(text) });
}

/** The text contents of every cell of `rows`, row by row. */
async function tableTexts(rows) {
  const texts = [];
  for (let i = 0; i < (await rows.count()); i += 1) texts.push(await rows.nth(i).locator('td').allTextContents());
  return texts;
}

/** Adds v2c profiles ({ name, community }) through the API. */
async function addProfiles(page, quelmo, profiles) {
  for (const profile of profiles) {
    const answer = await page.request.post(`${quelmo.baseUrl}/api/snmp_profiles`, { data: profile });
    assert.equal(answer.status(), 201, await answer.text());
  }
}

/** The names of the dialog's profile list, in order. */
const dialogProfiles = (dialog) => dialog.locator('#site-profiles li .site-profile-name').allTextContents();

/** Creates a site with the "New site" dialog. */
async function createSite(page, { name, subnets, profiles }) {
  await page.locator('#new-site').click();
  const dialog = openDialog(page);
  await dialog.locator('input[name="name"]').fill(name);
  await dialog.locator('textarea[name="subnets"]').fill(subnets);
  for (const profile of profiles) {
    await dialog.locator('select[name="add-profile"]').selectOption(profile);
    await dialog.getByRole('button', { name: 'Add profile' }).click();
  }
  assert.deepEqual(await dialogProfiles(dialog), profiles);
  await dialog.getByRole('button', { name: 'Create site' }).click();
  await dialog.waitFor({ state: 'detached' });
  await panelMessage(page, 'success', `Site "${name}" created.`).waitFor();
}

/** The addresses the Switches area lists, once `expected` are all shown. */
async function switchesListed(page, expected) {
  await page.locator('#nav-list a', { hasText: 'Switches' }).click();
  for (const ip of expected) await page.locator(`#switches-table tbody tr[data-ip="${ip}"]`).waitFor();
  const listed = await page.$$eval('#switches-table tbody tr', (rows) => rows.map((row) => row.dataset.ip));
  return listed.sort();
}

async function storedClients(quelmo) {
  return JSON.parse(await readFile(path.join(quelmo.dataDir, 'clients.json'), 'utf8'));
}

/** Waits until the monitor has polled `sw` with the profile it was found with. */
async function waitUntilPolled(page, quelmo, sw) {
  const poll = await page.request.post(`${quelmo.baseUrl}/api/switch/${sw.address}/poll`);
  assert.equal(poll.status(), 200, await poll.text());
  const deadline = Date.now() + 30_000;
  while ((await apiGet(page, quelmo, `/api/switch/${sw.address}`)).hostname !== sw.hostname) {
    if (Date.now() > deadline) throw new Error(`${sw.address} was not polled with the profile it answered`);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

test('sites are created and edited with ordered profiles, discovered, activated and deleted', async (t) => {
  for (const sw of [SWITCH_A, SWITCH_B]) await startSimSwitch(t, sw);
  const { quelmo, page } = await openArea(t, 'sites');
  await addProfiles(page, quelmo, [
    { name: 'head', community: 'sites-e2e-head' },
    { name: 'alpha', community: SWITCH_A.community },
    { name: 'retired', community: RETIRED },
    { name: 'bravo', community: SWITCH_B.community },
  ]);
  await page.reload();
  await page.locator('#sites-empty', { hasText: 'No sites yet.' }).waitFor();

  // The first site becomes the active one; the second leaves it so.
  await createSite(page, { name: 'Head office', subnets: '127.0.97.16/30', profiles: ['head'] });
  await siteRow(page, 'Head office').locator('.badge-active', { hasText: 'Active' }).waitFor();
  await createSite(page, { name: 'Branch lab', subnets: '127.0.97.0/29', profiles: ['alpha', 'retired', 'bravo'] });
  const branch = siteRow(page, 'Branch lab');
  assert.equal(await branch.locator('.badge-active').count(), 0);
  assert.equal(await siteRow(page, 'Head office').locator('.badge-active').count(), 1);
  assert.deepEqual(await branch.locator('td').nth(2).locator('li').allTextContents(), ['alpha', 'retired', 'bravo']);
  assert.deepEqual(await branch.locator('td').nth(1).locator('li').allTextContents(), ['127.0.97.0/29']);
  assert.equal(await branch.locator('td').nth(3).textContent(), '0');

  // Edit: "retired" is removed and "bravo" moved before "alpha".
  await branch.getByRole('button', { name: 'Edit' }).click();
  const dialog = openDialog(page);
  assert.equal(await dialog.locator('input[name="name"]').inputValue(), 'Branch lab');
  assert.equal(await dialog.locator('textarea[name="subnets"]').inputValue(), '127.0.97.0/29');
  assert.deepEqual(await dialogProfiles(dialog), ['alpha', 'retired', 'bravo']);
  // Only the profiles not in the list can be added.
  assert.deepEqual(await dialog.locator('select[name="add-profile"] option').allTextContents(), ['head (v2c)']);
  await dialog.locator('input[name="name"]').fill('Branch lab West');
  await dialog.getByRole('button', { name: 'Remove retired' }).click();
  await dialog.getByRole('button', { name: 'Try bravo earlier' }).click();
  assert.deepEqual(await dialogProfiles(dialog), ['bravo', 'alpha']);
  assert.equal(await dialog.getByRole('button', { name: 'Try bravo earlier' }).isDisabled(), true);
  await dialog.getByRole('button', { name: 'Save' }).click();
  await dialog.waitFor({ state: 'detached' });
  await panelMessage(page, 'success', 'Site "Branch lab West" saved.').waitFor();
  const edited = (await storedClients(quelmo)).clients.find((c) => c.name === 'Branch lab West');
  assert.deepEqual(edited.profiles, ['bravo', 'alpha']);
  assert.deepEqual(edited.subnets, ['127.0.97.0/29']);

  // A switch of no site in the monitor, which activating the site will replace.
  const added = await page.request.post(`${quelmo.baseUrl}/api/switches`, { data: { ip: UNRELATED_IP, community: 'public' } });
  assert.equal(added.status(), 200, await added.text());

  // Discovery of the site, which is not the active one, followed across a reload of the page.
  await page.locator('#nav-list a', { hasText: 'Sites' }).click();
  await siteRow(page, 'Branch lab West').getByRole('link').click();
  await page.locator('h1', { hasText: exactText('Branch lab West') }).waitFor();
  const siteId = decodeURIComponent(new URL(page.url()).hash.split('/')[2]);
  assert.equal(siteId, edited.id);
  assert.equal(await page.locator('.view-sites .badge-active').isVisible(), false);
  await page.getByRole('button', { name: 'Discover switches' }).click();
  await page.waitForFunction((key) => sessionStorage.getItem(key) !== null, `quelmo.sites.discovery.${siteId}`);
  await page.reload();
  const status = page.locator('#site-discovery-status');
  await status.filter({ hasText: /^(Discovering|Discovery finished): \d+ of 12 probes/ }).waitFor();
  await status.filter({ hasText: /^Discovery finished: 12 of 12 probes, 2 switches found( · took \d+\.\d s)?$/ }).waitFor({ timeout: 60_000 });
  assert.deepEqual(await tableTexts(page.locator('#site-discovery-found tbody tr')), [
    [SWITCH_A.address, 'alpha'],
    [SWITCH_B.address, 'bravo'],
  ]);
  await page.locator('#site-discovery-note', {
    hasText: 'is not the active site: its switches are stored with the site and will be monitored when the site is activated.',
  }).waitFor();
  await page.locator(`#site-switches-table tbody tr[data-ip="${SWITCH_B.address}"]`).waitFor();
  assert.deepEqual(await tableTexts(page.locator('#site-switches-table tbody tr')), [
    [SWITCH_A.address, 'alpha', ''],
    [SWITCH_B.address, 'bravo', ''],
  ]);
  const discovered = (await storedClients(quelmo)).clients.find((c) => c.id === siteId);
  assert.deepEqual(discovered.switch_details, [
    { ip: SWITCH_A.address, profile: 'alpha' },
    { ip: SWITCH_B.address, profile: 'bravo' },
  ]);
  // Stored with the site only: the monitor has what it had.
  assert.deepEqual(await switchesListed(page, [UNRELATED_IP]), [UNRELATED_IP]);

  // Activation, after a confirmation that says what it replaces; cancelling changes nothing.
  await page.goBack();
  await page.locator('h1', { hasText: exactText('Branch lab West') }).waitFor();
  await page.locator('#site-activate').click();
  await openDialog(page).getByText("The monitor's whole inventory is replaced by the switches of this site (2 switches)").waitFor();
  await openDialog(page).getByRole('button', { name: 'Cancel' }).click();
  assert.equal((await apiGet(page, quelmo, '/api/clients')).active_client, (await storedClients(quelmo)).clients[0].id);
  await page.locator('#site-activate').click();
  await openDialog(page).getByRole('button', { name: 'Activate' }).click();
  await page.locator('.view-sites .badge-active', { hasText: 'Active' }).waitFor();
  assert.equal(await page.locator('#site-activate').isVisible(), false);
  assert.equal((await apiGet(page, quelmo, '/api/clients/active')).id, siteId);

  assert.deepEqual(await switchesListed(page, [SWITCH_A.address, SWITCH_B.address]), [SWITCH_A.address, SWITCH_B.address]);
  // Each is polled with the credentials of the profile it answered.
  await waitUntilPolled(page, quelmo, SWITCH_A);
  await waitUntilPolled(page, quelmo, SWITCH_B);

  // Deleting a site, after its confirmation.
  await page.locator('#nav-list a', { hasText: 'Sites' }).click();
  assert.equal(await siteRow(page, 'Branch lab West').locator('td').nth(3).textContent(), '2');
  await siteRow(page, 'Head office').getByRole('button', { name: 'Delete' }).click();
  await openDialog(page).getByRole('button', { name: 'Delete' }).click();
  await siteRow(page, 'Head office').waitFor({ state: 'detached' });
  await panelMessage(page, 'success', 'Site "Head office" deleted.').waitFor();
  const registry = await apiGet(page, quelmo, '/api/clients');
  assert.deepEqual(registry.clients.map((c) => c.name), ['Branch lab West']);
  assert.equal(registry.active_client, siteId);

  // The profiles' communities never reached the page.
  const kept = await page.evaluate(() => JSON.stringify({ ...sessionStorage }) + JSON.stringify({ ...localStorage }));
  const html = await page.content();
  for (const community of [SWITCH_A.community, SWITCH_B.community, RETIRED]) {
    assert.ok(!kept.includes(community), kept);
    assert.ok(!html.includes(community), `the page shows the community ${community}`);
  }
});

test('a discovery of the active site keeps a switch added by hand and shows it as not seen until it is removed', async (t) => {
  const found = { address: '127.0.188.2', community: 'sites-e2e-keep', snmprec: 'tests/sim/layer2-sw3.snmprec' };
  const byHand = '127.0.188.6';
  await startSimSwitch(t, found);
  const { quelmo, page } = await openArea(t, 'sites');
  // A script may still give communities: each becomes a profile named after the site.
  const created = await page.request.post(`${quelmo.baseUrl}/api/clients`, {
    data: { name: 'Depot', subnets: ['127.0.188.0/29'], communities: [found.community] },
  });
  assert.equal(created.status(), 200, await created.text());
  assert.deepEqual((await created.json()).profiles, ['Depot']);
  const siteId = (await created.json()).id;
  // Added on the Switches page while "Depot" is active: it joins the site.
  const added = await page.request.post(`${quelmo.baseUrl}/api/switches`, { data: { ip: byHand, community: 'public' } });
  assert.equal(added.status(), 200, await added.text());

  await page.reload();
  await siteRow(page, 'Depot').locator('.badge-active').waitFor();
  assert.equal(await siteRow(page, 'Depot').locator('td').nth(3).textContent(), '1');
  await siteRow(page, 'Depot').getByRole('link').click();
  await page.locator(`#site-switches-table tbody tr[data-ip="${byHand}"]`).waitFor();
  await page.getByRole('button', { name: 'Discover switches' }).click();
  await page
    .locator('#site-discovery-status')
    .filter({ hasText: /^Discovery finished: 6 of 6 probes, 1 switch found/ })
    .waitFor({ timeout: 60_000 });
  await page.locator(`#site-switches-table tbody tr[data-ip="${found.address}"]`).waitFor();
  // Listed by address.
  assert.deepEqual(await tableTexts(page.locator('#site-switches-table tbody tr')), [
    [found.address, 'Depot', ''],
    [byHand, 'own: v2c community', 'not seen by the last discovery'],
  ]);
  await page.locator('#site-discovery-note', { hasText: '1 switch of the site not seen by the last discovery stays in its list until you remove them.' }).waitFor();
  // Both are monitored, and the site's count says so.
  assert.deepEqual(await switchesListed(page, [byHand, found.address]), [found.address, byHand]);
  await page.locator('#nav-list a', { hasText: 'Sites' }).click();
  assert.equal(
    await siteRow(page, 'Depot').locator('td').nth(3).textContent(),
    '2 (1 not seen by the last discovery)',
  );

  // Removing it is the administrator's explicit choice.
  await siteRow(page, 'Depot').getByRole('link').click();
  await page.locator('#site-remove-not-seen').click();
  await openDialog(page).getByText(`(${byHand})`).waitFor();
  await openDialog(page).getByRole('button', { name: 'Remove' }).click();
  await page.locator(`#site-switches-table tbody tr[data-ip="${byHand}"]`).waitFor({ state: 'detached' });
  assert.equal(await page.locator('#site-remove-not-seen').isVisible(), false);
  const stored = (await storedClients(quelmo)).clients.find((c) => c.id === siteId);
  assert.deepEqual(stored.switches, [found.address]);
  assert.deepEqual(await switchesListed(page, [found.address]), [found.address]);
});

test('an operator sees the sites without the administrators\' actions; a discovery over the limit is refused with its reason', async (t) => {
  const { quelmo, browser, page } = await openArea(t, 'sites');
  // 4094 addresses, two communities (a profile each): 8188 probes.
  for (const site of [
    { name: 'Campus', subnets: ['127.0.112.0/20'], communities: ['sites-e2e-one', 'sites-e2e-two'] },
    { name: 'Annex', subnets: ['127.0.97.24/30'], communities: ['sites-e2e-annex'] },
  ]) {
    const answer = await page.request.post(`${quelmo.baseUrl}/api/clients`, { data: site });
    assert.equal(answer.status(), 200, await answer.text());
  }
  const user = await page.request.post(`${quelmo.baseUrl}/api/users`, {
    data: { username: 'operator', password: 'Operat0r-pass1', role: 'user' },
  });
  assert.equal(user.status(), 200, await user.text());

  await page.reload();
  await siteRow(page, 'Campus').getByRole('link').click();
  await page.getByRole('button', { name: 'Discover switches' }).click();
  await page.locator('#site-discovery-card .message-error', { hasText: /4,?096/ }).waitFor();
  assert.equal(await page.locator('#site-discovery-status').isVisible(), false, 'no discovery is shown running');
  const jobs = await page.evaluate(() => Object.keys(sessionStorage).filter((k) => k.startsWith('quelmo.sites.')));
  assert.deepEqual(jobs, []);

  // The operator: the list and each site's page, but nothing that changes, activates or
  // discovers a site (an activation replaces the inventory, a discovery sends the profiles' secrets).
  await browser.clearCookies();
  await logIn(page, quelmo, 'operator', 'Operat0r-pass1');
  await page.goto(`${quelmo.baseUrl}/#/sites`);
  await siteRow(page, 'Annex').waitFor();
  assert.equal(await page.locator('#new-site').count(), 0);
  assert.deepEqual(await siteRow(page, 'Campus').getByRole('button').allTextContents(), []);
  assert.deepEqual(await siteRow(page, 'Annex').getByRole('button').allTextContents(), []);
  await siteRow(page, 'Annex').getByRole('link').click();
  await page.locator('#site-facts', { hasText: '127.0.97.24/30' }).waitFor();
  assert.equal(await page.locator('#site-discovery-card').count(), 0);
  assert.deepEqual(await page.locator('.view-sites .view-header button:visible').allTextContents(), []);
});

test('the Enterprise settings keep the key masked, test the connection and push to a central dashboard', async (t) => {
  const received = [];
  const central = http.createServer((request, response) => {
    let body = '';
    request.on('data', (chunk) => (body += chunk));
    request.on('end', () => {
      received.push({ method: request.method, url: request.url, body });
      response.writeHead(200, { 'Content-Type': 'application/json' });
      response.end('{"ok": true}');
    });
  });
  await new Promise((resolve) => central.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => central.close(resolve)));
  const centralUrl = `http://127.0.0.1:${central.address().port}`;
  const KEY = 'sites-e2e-Enterprise-key';

  const { quelmo, page } = await openArea(t, 'settings');
  const form = page.locator('#enterprise-form');
  const field = (name) => form.locator(`[name="${name}"]`);
  const message = page.locator('#enterprise-message');
  const lastPush = page.locator('#enterprise-last-push');
  const pushStatus = page.locator('#enterprise-push-status .badge');
  await form.waitFor();
  assert.equal(await field('enterprise_api_key').getAttribute('type'), 'password');
  assert.equal(await field('enterprise_api_key').inputValue(), '');
  assert.equal(await pushStatus.textContent(), 'not_configured');
  assert.equal(await lastPush.textContent(), 'never');

  await field('enterprise_url').fill(centralUrl);
  await field('enterprise_api_key').fill(KEY);
  await field('enterprise_push_interval').fill('120');
  await field('enterprise_enabled').check();
  // The buttons use the saved settings: unsaved changes are pointed out instead.
  await page.getByRole('button', { name: 'Test connection' }).click();
  await message.filter({ hasText: 'Save the settings first' }).waitFor();
  assert.equal(received.length, 0);
  await form.getByRole('button', { name: 'Save' }).click();
  await message.filter({ hasText: exactText('Enterprise settings saved') }).waitFor();

  await page.reload();
  await form.waitFor();
  assert.equal(await field('enterprise_api_key').inputValue(), MASK);
  assert.equal(await field('enterprise_url').inputValue(), centralUrl);
  assert.equal(await field('enterprise_push_interval').inputValue(), '120');
  assert.equal(await field('enterprise_enabled').isChecked(), true);
  assert.equal((await apiGet(page, quelmo, '/api/enterprise/config')).enterprise_api_key, MASK);
  const stored = () => readFile(path.join(quelmo.dataDir, 'enterprise.json'), 'utf8').then(JSON.parse);
  assert.equal((await stored()).enterprise_api_key, KEY);

  await page.getByRole('button', { name: 'Test connection' }).click();
  await message.filter({ hasText: exactText('Connected to Enterprise Dashboard') }).waitFor();
  assert.equal(received.length, 1);
  assert.equal(JSON.parse(received[0].body).api_key, KEY, 'the stored key, not its mask');

  await page.getByRole('button', { name: 'Push now' }).click();
  await message.filter({ hasText: /^Pushed to the Enterprise Dashboard at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.$/ }).waitFor({ timeout: 20_000 });
  assert.equal(await message.getAttribute('class'), 'message message-success');
  assert.equal(await pushStatus.textContent(), 'ok');
  const pushedAt = await lastPush.textContent();
  assert.match(pushedAt, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
  assert.ok((await message.textContent()).includes(pushedAt));
  assert.equal(received.length, 2);
  const pushed = JSON.parse(received[1].body);
  assert.equal(received[1].method, 'POST');
  assert.equal(pushed.api_key, KEY);
  assert.equal(typeof pushed.data.node, 'object');
  assert.ok(pushed.data.node !== null);

  // A URL the server refuses: its reason is shown and nothing is saved.
  await field('enterprise_url').fill('ftp://127.0.0.1/');
  await form.getByRole('button', { name: 'Save' }).click();
  await message.filter({ hasText: /http/ }).and(page.locator('.message-error')).waitFor();
  assert.equal((await stored()).enterprise_url, centralUrl);

  // Another URL without the key again: the stored key is cleared, as the help text says.
  const nobody = await freePort();
  await field('enterprise_url').fill(`http://127.0.0.1:${nobody}`);
  await form.getByRole('button', { name: 'Save' }).click();
  await message.filter({ hasText: exactText('Enterprise settings saved') }).waitFor();
  assert.equal(await field('enterprise_api_key').inputValue(), '');
  assert.equal((await stored()).enterprise_api_key, '');

  // With the key entered again, the test reaches nothing there and says so.
  await field('enterprise_api_key').fill(KEY);
  await form.getByRole('button', { name: 'Save' }).click();
  await message.filter({ hasText: exactText('Enterprise settings saved') }).waitFor();
  await page.getByRole('button', { name: 'Test connection' }).click();
  const failed = message.and(page.locator('.message-error'));
  await failed.waitFor({ timeout: 20_000 });
  assert.doesNotMatch(await failed.textContent(), /^(Connected|Enterprise URL and API key are required)/);

  // A push that gets no answer: its reason is the status, the last push time stays.
  await page.getByRole('button', { name: 'Push now' }).click();
  await message.filter({ hasText: /^Push failed: / }).waitFor({ timeout: 20_000 });
  assert.match(await pushStatus.textContent(), /^error: ./);
  assert.equal(await lastPush.textContent(), pushedAt);
  assert.equal(received.length, 2, 'nothing more reached the central dashboard');
});
