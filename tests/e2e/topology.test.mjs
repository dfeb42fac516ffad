// The Topology area in Chromium against the real server and a simulated network of three
// switches (tests/sim/layer2-sw*.snmprec) that name each other through CDP and LLDP: the empty
// state, the graph with its details, the draw.io download, and the saved web links.

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { test } from 'node:test';
import { apiGet, exactText, launchBrowser, logIn, startQuelmo, startSimSwitch } from './harness.mjs';

const SWITCHES = [
  { address: '127.0.62.1', snmprec: 'tests/sim/layer2-sw1.snmprec', hostname: 'sw1.lab.example' },
  { address: '127.0.62.2', snmprec: 'tests/sim/layer2-sw2.snmprec', hostname: 'sw2.lab.example' },
  { address: '127.0.62.3', snmprec: 'tests/sim/layer2-sw3.snmprec', hostname: 'sw3' },
];

async function waitForHostname(page, server, ip, hostname) {
  const deadline = Date.now() + 45_000;
  while (Date.now() < deadline) {
    const sw = await apiGet(page, server, `/api/switch/${ip}`);
    if (sw.hostname === hostname) return;
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  throw new Error(`${ip} was not polled in time`);
}

test('the topology of the inventory is drawn, explained and downloaded', async (t) => {
  for (const sw of SWITCHES) await startSimSwitch(t, sw);
  const quelmo = await startQuelmo(t);
  const browser = await launchBrowser(t);
  const page = await browser.newPage();
  await logIn(page, quelmo, 'admin', quelmo.adminPassword);

  await page.goto(`${quelmo.baseUrl}/#/topology`);
  await page.getByText('No switches in the inventory yet.').waitFor();

  for (const sw of SWITCHES) {
    const answer = await page.request.post(`${quelmo.baseUrl}/api/switches`, {
      data: { ip: sw.address },
    });
    assert.equal(answer.status(), 200);
  }
  for (const sw of SWITCHES) await waitForHostname(page, quelmo, sw.address, sw.hostname);

  await page.getByRole('button', { name: 'Refresh' }).click();
  const graph = page.locator('#topology-graph[data-ready="true"]');
  await graph.waitFor({ timeout: 30_000 });
  await page.locator('#topology-status', { hasText: /^3 switches, 4 links · read in/ }).waitFor();

  // The links as a table too: short port names and the protocol. The cable between sw1 and sw2,
  // which CDP reports from both ends, is one row.
  const rows = page.locator('#topology-links tbody tr');
  assert.equal(await rows.count(), 4);
  assert.deepEqual(await rows.nth(0).locator('td').allTextContents(), [
    'sw1.lab.example',
    'G1/0/1',
    'sw2.lab.example',
    'G1/0/24',
    'CDP',
  ]);
  const texts = [];
  for (let i = 0; i < 4; i += 1) texts.push((await rows.nth(i).locator('td').allTextContents()).join(' '));
  assert.ok(!texts.includes('sw2.lab.example G1/0/24 sw1.lab.example G1/0/1 CDP'), texts.join('\n'));
  assert.deepEqual(await rows.nth(3).locator('td').allTextContents(), [
    'sw3',
    'G1/0/1',
    'sw1.lab.example',
    'G1/0/1',
    'LLDP',
  ]);

  // A click on a switch shows its details and a link to its view.
  const position = await page.evaluate(() => {
    const cy = document.querySelector('#topology-graph').quelmoGraph;
    return cy.$id('127.0.62.3').renderedPosition();
  });
  const box = await graph.boundingBox();
  await page.mouse.click(box.x + position.x, box.y + position.y);
  const details = page.locator('#topology-details');
  await details.locator('h2', { hasText: 'sw3' }).waitFor();
  await details.getByText('Cisco IOS Software, C9300 Software').waitFor();
  assert.equal(
    await details.getByRole('link', { name: 'Open switch' }).getAttribute('href'),
    '#/switches/127.0.62.3',
  );

  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.getByRole('button', { name: 'Download draw.io' }).click(),
  ]);
  assert.equal(download.suggestedFilename(), 'quelmo_topology.drawio');
  const document = await readFile(await download.path(), 'utf8');
  assert.ok(document.startsWith('<?xml version="1.0" encoding="UTF-8"?>\n<mxGraphModel '));
  assert.equal(document.match(/vertex="1"/g).length, 3);
  assert.equal(document.match(/edge="1"/g).length, 4);
  assert.ok(document.includes('value="sw3&#10;127.0.62.3&#10;Lab rack 1"'));
});

test('saved web links open in a new tab and only web addresses are clickable', async (t) => {
  const quelmo = await startQuelmo(t, {
    files: { 'links.json': JSON.stringify([{ label: 'Script', url: 'javascript:alert(1)' }]) },
  });
  const browser = await launchBrowser(t);
  const page = await browser.newPage();
  await logIn(page, quelmo, 'admin', quelmo.adminPassword);
  await page.goto(`${quelmo.baseUrl}/#/topology`);

  const list = page.locator('#saved-links');
  await list.locator('.saved-link-text', { hasText: exactText('Script') }).waitFor();
  assert.equal(await list.getByRole('link').count(), 0, 'javascript: is never a link');

  const form = page.locator('#link-form');
  await form.locator('input[name="label"]').fill('Wiki');
  await form.locator('input[name="url"]').fill('wiki.example.net/noc');
  await form.getByRole('button', { name: 'Add link' }).click();
  const wiki = list.getByRole('link', { name: 'Wiki' });
  await wiki.waitFor();
  assert.equal(await wiki.getAttribute('href'), 'https://wiki.example.net/noc');
  assert.equal(await wiki.getAttribute('target'), '_blank');
  assert.match(await wiki.getAttribute('rel'), /\bnoopener\b/);

  // The server's refusal reaches the screen.
  await form.locator('input[name="label"]').fill('  ');
  await form.locator('input[name="url"]').fill('x');
  await form.getByRole('button', { name: 'Add link' }).click();
  await page.locator('#links-card .message-error', { hasText: 'Label and URL required' }).waitFor();

  await list.getByRole('button', { name: 'Delete link Script' }).click();
  await page.locator('dialog').getByRole('button', { name: 'Delete' }).click();
  await list.locator('.saved-link-text').waitFor({ state: 'detached' });
  assert.deepEqual(await apiGet(page, quelmo, '/api/links'), [
    { label: 'Wiki', url: 'https://wiki.example.net/noc' },
  ]);
});
