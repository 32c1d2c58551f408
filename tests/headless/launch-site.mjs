// The set-up the launch tests share: the local site for the tests of one file, its launch knobs and request list,
// signed-in back ends, and the game's lines and exit as the back end reports them.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before } from 'node:test';

import { startSite } from '../site/server.mjs';
import { control, headlessBinary, signedInBackend } from './support.mjs';

// The running site, once `useLaunchSite()` has started it.
export let site;

// Starts the site before the file's tests (once the back end is built) and closes it after them.
export function useLaunchSite() {
    before(async () => {
        const binary = headlessBinary();
        assert.ok(fs.existsSync(binary), `${binary} is missing: build it first (or set VELMORA_BUILD_DIR)`);
        site = await startSite();
    });
    after(() => site?.close());
}

// The site's launch knobs: what is given, the rest back to its defaults.
export const knobs = (given = {}) => control(site, 'POST', '/__control/launch', given);
// Every request the site has answered so far, oldest first.
export const siteRequests = async () => (await control(site, 'GET', '/__control/requests')).body;

// Resolves once the site holds a request back, on the site's own word; fails after `timeoutMs`.
export function heldRequest(what, timeoutMs = 30_000) {
    let timer = null;
    const late = new Promise((resolve, reject) => {
        timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), timeoutMs);
    });
    return Promise.race([control(site, 'GET', '/__control/launch/held'), late]).finally(() => clearTimeout(timer));
}

// A signed-in back end in its own folders (see signedInBackend); `log()` reads its log files.
export async function launcher(t, label) {
    const run = await signedInBackend(t, site, label);
    const log = () =>
        fs.readdirSync(run.folders.logs).map((name) => fs.readFileSync(path.join(run.folders.logs, name), 'utf8')).join('');
    return { ...run, log };
}

// The game's output lines among `events` from `from` on.
export const linesOf = (events, from = 0) =>
    events.slice(from).filter((e) => e.event === 'game://log').map((e) => e.payload);
export const gameLines = (backend, from = 0) => linesOf(backend.events, from);
// The game's exit event from `from` on, once it has come. Each line looks only at the events not seen yet: a flood
// brings hundreds of thousands.
export function gameExit(backend, from = 0) {
    let next = from;
    return backend.until('game://exit', () => {
        for (; next < backend.events.length; next += 1)
            if (backend.events[next].event === 'game://exit') return backend.events[next];
        return undefined;
    }, 60_000);
}
