// Login, the Users panel, logout, session end and lockout, in Chromium against the real server.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { TLS, launchBrowser, logIn, startQuelmo, submitLogin } from './harness.mjs';

const AREAS = ['Switches', 'Alerts', 'Events', 'Tools', 'Topology', 'Backups', 'Sites', 'Settings', 'Users'];

async function navLabels(page) {
  return page.locator('#nav-list a').allTextContents();
}

async function openAccountMenuItem(page, name) {
  await page.locator('#account-button').click();
  await page.getByRole('menuitem', { name }).click();
}

/** Fills and submits the Add-user form. */
async function addUser(page, username, password, role = 'user') {
  const form = page.locator('#add-user-form');
  await form.locator('input[name="username"]').fill(username);
  await form.locator('input[name="password"]').fill(password);
  await form.locator('select[name="role"]').selectOption(role);
  await form.getByRole('button', { name: 'Add user' }).click();
}

/** Matches an element whose whole text is `text`. */
function exactly(text) {
  const escaped = text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  return new RegExp('^' + escaped + '$');
}

/** The Users panel's message of `kind` ("error" or "success") showing exactly `text`. */
function panelMessage(page, kind, text) {
  return page.locator(`.view-users > .message-${kind}`, { hasText: exactly(text) });
}

function userRow(page, username) {
  return page
    .locator('#users-table tbody tr')
    .filter({ has: page.locator('td.cell-name', { hasText: exactly(username) }) });
}

async function setPasswordInDialog(page, password, repeat = password, current = null) {
  const dialog = page.locator('dialog[open]');
  if (current !== null) await dialog.locator('input[name="current_password"]').fill(current);
  await dialog.locator('input[name="password"]').fill(password);
  await dialog.locator('input[name="repeat"]').fill(repeat);
  await dialog.getByRole('button', { name: 'Set password' }).click();
  return dialog;
}

test('an administrator manages accounts; a user sees no admin actions', async (t) => {
  const quelmo = await startQuelmo(t);
  const browser = await launchBrowser(t);
  const page = await browser.newPage();

  await page.goto(`${quelmo.baseUrl}/`);
  assert.equal(new URL(page.url()).pathname, '/login', 'the dashboard needs a login');

  await logIn(page, quelmo, 'admin', quelmo.adminPassword);
  assert.equal(new URL(page.url()).pathname, '/');
  assert.equal(new URL(page.url()).protocol, TLS ? 'https:' : 'http:');
  const session = (await browser.cookies()).find((cookie) => cookie.name === 'quelmo_session');
  assert.equal(session?.secure, TLS, 'the session cookie is Secure exactly over HTTPS');
  assert.equal(await page.locator('#current-role').textContent(), 'Admin');
  assert.deepEqual(await navLabels(page), AREAS);
  await page.locator('#switches-empty', { hasText: 'No switches yet.' }).waitFor();

  await page.locator('#nav-list a', { hasText: 'Users' }).click();
  await userRow(page, 'admin').waitFor();

  // The store's messages reach the screen unchanged.
  for (const [username, password, message] of [
    ['operator1', 'short', 'Password must be at least 8 characters'],
    ['admin', 'Another1pass', "User 'admin' already exists"],
    ['x', 'Another1pass', 'Username must be at least 2 characters'],
  ]) {
    await addUser(page, username, password);
    await panelMessage(page, 'error', message).waitFor();
  }

  await addUser(page, 'operator1', 'Operat0r-pass');
  await panelMessage(page, 'success', 'User "operator1" added.').waitFor();
  const row = userRow(page, 'operator1');
  await row.waitFor();
  assert.equal(await row.locator('.badge').textContent(), 'Operator');
  assert.equal(await row.locator('td').nth(3).textContent(), 'Never');

  // A name that is markup is shown as text and never run.
  const markupName = '<img src=x onerror="window.injected=1">';
  await addUser(page, markupName, 'Markup1pass', 'admin');
  await userRow(page, markupName).waitFor();
  assert.equal(await page.locator('#users-table img').count(), 0);
  assert.equal(await page.evaluate(() => window.injected), undefined);

  // Set a password: a mismatch is caught in the dialog, a weak one shows the store's rule.
  await userRow(page, 'operator1').getByRole('button', { name: 'Set password' }).click();
  let dialog = await setPasswordInDialog(page, 'Newpass123', 'Newpass124');
  await dialog.getByText('The two passwords differ.').waitFor();
  await setPasswordInDialog(page, 'newpass123');
  const upperCaseRule = 'Password must contain at least one uppercase letter';
  await dialog.getByText(upperCaseRule, { exact: true }).waitFor();
  await setPasswordInDialog(page, 'Newpass123');
  await dialog.waitFor({ state: 'detached' });
  await panelMessage(page, 'success', 'Password of "operator1" changed.').waitFor();

  // Remove, with confirmation; cancelling keeps the account.
  await userRow(page, markupName).getByRole('button', { name: 'Remove' }).click();
  await page.locator('dialog[open]').getByRole('button', { name: 'Cancel' }).click();
  await userRow(page, markupName).getByRole('button', { name: 'Remove' }).click();
  await page.locator('dialog[open]').getByRole('button', { name: 'Remove' }).click();
  await userRow(page, markupName).waitFor({ state: 'detached' });
  assert.equal(await userRow(page, 'operator1').count(), 1);

  await openAccountMenuItem(page, 'Log out');
  await page.waitForURL(`${quelmo.baseUrl}/login`);

  // The new account logs in with the password the administrator set and sees no admin area.
  await logIn(page, quelmo, 'operator1', 'Newpass123');
  assert.equal(await page.locator('#current-role').textContent(), 'Operator');
  assert.deepEqual(
    await navLabels(page),
    AREAS.filter((a) => a !== 'Users' && a !== 'Settings'),
  );
  await page.goto(`${quelmo.baseUrl}/#/users`);
  await page.locator('#current-user').waitFor();
  assert.equal(await page.locator('#users-table').count(), 0);

  await openAccountMenuItem(page, 'Change my password');
  dialog = await setPasswordInDialog(page, 'Changed1pass', 'Changed1pass', 'Newpass123');
  await dialog.waitFor({ state: 'detached' });
  await page.getByText('Your password has been changed.').waitFor();

  // A session that has ended sends the browser to the login page on its next API call.
  await browser.clearCookies();
  await openAccountMenuItem(page, 'Change my password');
  await setPasswordInDialog(page, 'Changed2pass', 'Changed2pass', 'Changed1pass');
  await page.waitForURL(`${quelmo.baseUrl}/login`);

  const answer = await submitLogin(page, quelmo, 'operator1', 'Changed1pass');
  assert.equal(answer.status(), 302, 'the password changed by the user is the one in force');
});

test('five failed logins lock the address out', async (t) => {
  const quelmo = await startQuelmo(t);
  const browser = await launchBrowser(t);
  const page = await browser.newPage();
  const error = page.locator('#login-error');

  await page.goto(`${quelmo.baseUrl}/login`);
  assert.equal(await error.isVisible(), false, 'no error before the first attempt');

  for (const [status, message] of [
    [200, 'Invalid username or password (4 attempts remaining)'],
    [200, 'Invalid username or password (3 attempts remaining)'],
    [200, 'Invalid username or password (2 attempts remaining)'],
    [200, 'Invalid username or password (1 attempts remaining)'],
    [200, 'Too many failed attempts. Locked for 5 minutes.'],
  ]) {
    const answer = await submitLogin(page, quelmo, 'admin', 'Wrong-password1');
    assert.equal(answer.status(), status);
    assert.equal(await error.textContent(), message);
    assert.equal(await error.isVisible(), true);
  }

  // Locked: even the right password is refused without being looked at.
  const answer = await submitLogin(page, quelmo, 'admin', quelmo.adminPassword);
  assert.equal(answer.status(), 429);
  assert.match(await error.textContent(), /^Too many failed attempts\. Try again in \d+s\.$/);
});
