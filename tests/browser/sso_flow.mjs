// Drives headless Chromium through a single sign-on against a running
// ui-server and prints what the browser saw as one JSON object; the pytest
// side (tests/test_browser.py) starts the servers and judges the result.
//
// Configuration in the environment, SSO_BROWSER_CONFIG, as JSON:
//   ui:       the application's origin ("http://127.0.0.1:PORT")
//   org:      the organisation to sign in to
//   attacker: the origin of a page on another site ("http://attacker.test:PORT")
//   resolve:  host-resolver rules mapping the made-up names to the loopback
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { chromium } from 'playwright-core';

const cfg = JSON.parse(process.env.SSO_BROWSER_CONFIG);
const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'ui-server-browser-'));
const facts = {};

// Adds a form posting to `action` to the current page and submits it; gives
// the status and body of the answer the browser navigated to.
async function postForm(page, action) {
  await page.evaluate((action) => {
    const f = document.createElement('form');
    f.method = 'POST';
    f.action = action;
    f.id = 'probe-form';
    const i = document.createElement('input');
    i.name = 'name';
    i.value = 'probe';
    f.append(i);
    document.body.append(f);
  }, action);
  const [resp] = await Promise.all([
    page.waitForResponse((r) => r.url() === action && r.request().method() === 'POST'),
    page.evaluate(() => document.getElementById('probe-form').submit()),
  ]);
  return { status: resp.status(), body: await resp.text() };
}

const context = await chromium.launchPersistentContext(userDataDir, {
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    `--host-resolver-rules=${cfg.resolve}`,
  ],
});
try {
  const page = await context.newPage();
  const app = await page.goto(cfg.ui + '/');
  facts.app = { status: app.status(), title: await page.title() };

  // A plain link into the sign-on, as an application or a bookmark has it.
  await page.evaluate((href) => {
    const a = document.createElement('a');
    a.id = 'sso-link';
    a.href = href;
    a.textContent = 'Sign in with your organisation';
    document.body.prepend(a);
  }, '/sso?org=' + encodeURIComponent(cfg.org));
  const [landed] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === '/login/sso'),
    page.click('#sso-link'),
  ]);
  await page.waitForLoadState('domcontentloaded');
  facts.finalURL = page.url();
  facts.finalStatus = landed.status();
  // The redirects the browser followed, first to last.
  const chain = [];
  for (let req = landed.request(); req; req = req.redirectedFrom()) chain.unshift(req.url());
  facts.chain = chain;

  facts.documentCookie = await page.evaluate(() => document.cookie);
  facts.cookies = (await context.cookies()).map((c) => ({
    name: c.name, httpOnly: c.httpOnly, secure: c.secure, sameSite: c.sameSite, domain: c.domain,
  }));

  facts.api = await page.evaluate(async () => {
    const r = await fetch('/api/v1/things');
    return { status: r.status, body: await r.text() };
  });

  // The same form POST, first from a page of another site, then from the
  // application's own page.
  const attacker = await context.newPage();
  await attacker.goto(cfg.attacker + '/');
  facts.crossSitePost = await postForm(attacker, cfg.ui + '/api/v1/things');
  facts.sameOriginPost = await postForm(page, cfg.ui + '/api/v1/things');
} catch (e) {
  facts.error = String(e && e.stack ? e.stack : e);
} finally {
  await context.close();
  fs.rmSync(userDataDir, { recursive: true, force: true });
}
process.stdout.write(JSON.stringify(facts) + '\n');
