// Browser-test harness: runs the real quelmo binary on a temporary HOME and drives Debian's
// Chromium through playwright-core.
//
//   import { startQuelmo, launchBrowser, logIn } from './harness.mjs';
//   test('...', async (t) => {
//     const quelmo = await startQuelmo(t);         // stopped, HOME removed, when t ends
//     const browser = await launchBrowser(t);      // closed, profile removed, when t ends
//     const page = await browser.newPage();
//     await logIn(page, quelmo, 'admin', quelmo.adminPassword);
//   });
//
// startQuelmo can also seed data files before the start ({ files }) and restart on the same
// HOME ({ home }). Everything started here is stopped by PID and waited for, and its temporary
// folders removed. A missing binary or browser makes the test fail with a clear message;
// nothing is skipped. The server always listens on port 5001, so tests run one at a time
// (node --test --test-concurrency=1).

import { spawn } from 'node:child_process';
import { access, constants, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const QUELMO_BINARY = process.env.QUELMO_BINARY || '/work/main/build/quelmo';
export const CHROMIUM = '/usr/bin/chromium';
export const PORT = 5001;
export const BASE_URL = `http://127.0.0.1:${PORT}`;

const START_TIMEOUT_MS = 20_000;
const STOP_TIMEOUT_MS = 5_000;

/** Registers `fn` to run when test context `t` ends, when one is given. */
function cleanupWith(t, fn) {
  if (t && typeof t.after === 'function') t.after(fn);
}

async function requireExecutable(file, what) {
  try {
    await access(file, constants.X_OK);
  } catch {
    throw new Error(`${what} not found or not executable: ${file}`);
  }
}

/** Resolves true when something accepts TCP connections on 127.0.0.1:`port`. */
function portAnswers(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Sends a signal unless the process has already ended. */
function signal(child, name) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  try {
    process.kill(child.pid, name);
  } catch (err) {
    if (err.code !== 'ESRCH') throw err;
  }
}

/** Sends SIGTERM to `child`, then SIGKILL if it has not ended after STOP_TIMEOUT_MS; waits. */
async function stopProcess(child) {
  if (!child.pid || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  signal(child, 'SIGTERM');
  const timer = setTimeout(() => signal(child, 'SIGKILL'), STOP_TIMEOUT_MS);
  await exited;
  clearTimeout(timer);
}

/**
 * Starts the quelmo binary and waits until port 5001 answers HTTP.
 * Options:
 *   binary  the executable (default QUELMO_BINARY);
 *   home    an existing HOME to reuse, e.g. for a restart on the same data (default: a new
 *           temporary folder, removed by stop());
 *   files   { "name in the data directory": text } written before the start, e.g. fixtures.
 * Returns { home, dataDir, baseUrl, adminPassword, pid, output(), kill(), stop() }:
 * adminPassword is the content of "initial_admin_password" (null once that file is gone);
 * output() is what the process wrote so far; kill() ends the process only; stop() ends it and
 * removes a HOME made here. With a test context `t`, stop() runs when t ends.
 * Fails when the binary is missing, when port 5001 is already taken (another server would answer
 * in its place), or when the server exits or does not answer within START_TIMEOUT_MS.
 */
export async function startQuelmo(t, { binary = QUELMO_BINARY, home, files = {} } = {}) {
  await requireExecutable(binary, 'quelmo binary (set QUELMO_BINARY or build it)');
  if (await portAnswers(PORT)) {
    throw new Error(`port ${PORT} is already in use; stop whatever listens there first`);
  }

  const ownHome = !home;
  if (ownHome) home = await mkdtemp(path.join(os.tmpdir(), 'quelmo-e2e-home-'));
  const dataDir = path.join(home, 'Quelmo');
  for (const [name, text] of Object.entries(files)) {
    const file = path.join(dataDir, name);
    await mkdir(path.dirname(file), { recursive: true });
    await writeFile(file, text);
  }

  const child = spawn(binary, [], {
    cwd: home,
    env: { ...process.env, HOME: home },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (chunk) => (output += chunk));
  child.stderr.on('data', (chunk) => (output += chunk));
  let spawnError = null;
  child.once('error', (err) => (spawnError = err));

  const server = {
    home,
    dataDir,
    baseUrl: BASE_URL,
    adminPassword: null,
    pid: child.pid,
    output: () => output,
    kill: () => stopProcess(child),
    stop: async () => {
      await stopProcess(child);
      if (ownHome) await rm(home, { recursive: true, force: true });
    },
  };
  cleanupWith(t, server.stop);

  try {
    const deadline = Date.now() + START_TIMEOUT_MS;
    for (;;) {
      if (spawnError) throw spawnError;
      if (child.exitCode !== null || child.signalCode !== null) {
        throw new Error(`quelmo exited (${child.exitCode ?? child.signalCode}) before answering`);
      }
      if (await httpAnswers(`${BASE_URL}/login`)) break;
      if (Date.now() > deadline) throw new Error(`quelmo did not answer on port ${PORT} in time`);
      await sleep(100);
    }
    server.adminPassword = await readInitialPassword(dataDir);
    if (ownHome && !server.adminPassword) {
      throw new Error('quelmo wrote no initial_admin_password at its first start');
    }
  } catch (err) {
    await server.stop();
    err.message += `\n--- quelmo output ---\n${output}`;
    throw err;
  }
  return server;
}

async function readInitialPassword(dataDir) {
  try {
    return (await readFile(path.join(dataDir, 'initial_admin_password'), 'utf8')).trim();
  } catch (err) {
    if (err.code === 'ENOENT') return null;
    throw err;
  }
}

async function httpAnswers(url) {
  try {
    const response = await fetch(url, { redirect: 'manual' });
    await response.arrayBuffer();
    return true;
  } catch {
    return false;
  }
}

/**
 * Launches headless Chromium with a new empty profile folder and returns its browser context
 * (newPage(), clearCookies(), ...). With a test context `t`, it is closed and its profile
 * removed when t ends; otherwise call the returned context's `dispose()`.
 */
export async function launchBrowser(t) {
  await requireExecutable(CHROMIUM, 'Chromium');
  const profile = await mkdtemp(path.join(os.tmpdir(), 'quelmo-e2e-chromium-'));
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args: [
        '--headless',
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    });
  } catch (err) {
    await rm(profile, { recursive: true, force: true });
    throw err;
  }
  context.setDefaultTimeout(15_000);
  context.dispose = async () => {
    await context.close();
    await rm(profile, { recursive: true, force: true });
  };
  cleanupWith(t, context.dispose);
  return context;
}

/**
 * Fills and submits the login form (opening /login first when another page is shown); resolves
 * with the server's response to the POST once the page it leads to has loaded.
 */
export async function submitLogin(page, server, username, password) {
  if (!page.url().startsWith(`${server.baseUrl}/login`)) await page.goto(`${server.baseUrl}/login`);
  await page.locator('input[name="username"]').fill(username);
  await page.locator('input[name="password"]').fill(password);
  const [response] = await Promise.all([
    page.waitForResponse(
      (r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/login',
    ),
    page.waitForEvent('load'),
    page.locator('button[type="submit"]').click(),
  ]);
  return response;
}

/** Logs in and waits until the dashboard shows the user in its header. */
export async function logIn(page, server, username, password) {
  await submitLogin(page, server, username, password);
  await page.locator('#current-user', { hasText: username }).waitFor();
}
