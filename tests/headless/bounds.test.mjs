// End to end: the built back end, under a 3 GB address-space limit, against a site whose answers never end or are far
// longer than any real one. Each command fails with a clear error (a mod-metadata lookup falls back to the file name),
// the back end keeps answering, and its peak memory stays small.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { releaseEnv } from '../site/releases.mjs';
import { ensurePki, startSite } from '../site/server.mjs';
import { Backend, backendEnv, fakeOpener, headlessBinary, makeScratch } from './support.mjs';

const MiB = 1 << 20;
const endless = Symbol('endless');

// Route prefix "METHOD /path" -> [status, head text, length]: the head text, then spaces up to `length` bytes (announced
// with Content-Length), or without end for `endless` (stopped at 1 GiB, so a client that never stops shows as a slow
// failure, not a hang).
let site;
let signedModpackManifest;
const sent = new Map();
before(async () => {
    // The community site's own signed modpack manifest, served as it is by the hostile site below.
    const community = await startSite();
    try {
        signedModpackManifest = await new Promise((resolve, reject) => {
            https.get(`${community.baseUrl}/modpack/public/manifest`, { ca: community.ca }, (res) => {
                let body = '';
                res.setEncoding('utf8');
                res.on('data', (chunk) => { body += chunk; });
                res.on('end', () => resolve(body));
            }).on('error', reject);
        });
    } finally {
        await community.close();
    }

    const pki = ensurePki();
    const answers = new Map();
    const server = https.createServer({ key: pki.key, cert: pki.cert }, (req, res) => {
        req.resume();
        const route = `${req.method} ${new URL(req.url, 'https://x').pathname}`;
        const [pattern, answer] = [...answers.entries()].find(([key]) => route.startsWith(key)) ?? [];
        if (!answer) {
            res.writeHead(404, { 'content-type': 'application/json' });
            return res.end('{"message":"Not found."}');
        }
        const [status, head, length] = answer;
        const total = length === endless ? 1 << 30 : length;
        res.writeHead(status, { 'content-type': 'application/json', ...(length === endless ? {} : { 'content-length': total }) });
        const filler = Buffer.alloc(256 * 1024, ' ');
        let written = 0;
        const pump = () => {
            while (!res.destroyed && written < total) {
                const piece = written === 0 ? Buffer.from(head) : filler.subarray(0, Math.min(filler.length, total - written));
                written += piece.length;
                sent.set(pattern, written);
                if (!res.write(piece)) return res.once('drain', pump);
            }
            if (!res.destroyed) res.end();
        };
        res.on('close', () => res.removeAllListeners('drain'));
        pump();
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const base = `https://127.0.0.1:${server.address().port}`;
    site = {
        baseUrl: base,
        answers,
        env: {
            VELMORA_SITE_BASE_URL: base,
            VELMORA_CA_FILE: pki.caFile,
            VELMORA_MANIFEST_SIGNING_KEY: pki.signingPublicKey,
            VELMORA_MODRINTH_API_BASE_URL: `${base}/modrinth/v2`,
            VELMORA_UPDATER_ENDPOINT: `${base}/updater/{{target}}/{{arch}}/{{current_version}}`,
            VELMORA_DEFAULT_SERVER_ADDRESS: '127.0.0.1',
            ...releaseEnv(),
        },
        close: () => new Promise((resolve) => {
            server.close(() => resolve());
            server.closeAllConnections();
        }),
    };
});
after(() => site?.close());

// velmora-headless under `ulimit -v` (3 GB), with a signed-in account; `peakBytes()` reads its VmHWM.
function limitedBackend(t, label) {
    const dir = makeScratch(t, label);
    const opener = fakeOpener(dir);
    const env = backendEnv({ site, dir, opener });
    const keyringDir = path.join(dir, 'keyring');
    fs.mkdirSync(keyringDir);
    const pidFile = path.join(dir, 'pid');
    const wrapper = path.join(dir, 'limited.sh');
    fs.writeFileSync(wrapper, `#!/bin/sh\necho $$ > '${pidFile}'\nulimit -v 3145728 || exit 1\nexec '${headlessBinary()}'\n`,
        { mode: 0o755 });
    const shared = path.join(env.AppData, 'Velmora', 'shared data');
    fs.mkdirSync(shared, { recursive: true });
    fs.writeFileSync(path.join(shared, 'account.json'), JSON.stringify({
        identifier: '0f8fad5b-d9cb-469f-a165-70867728950e', username: 'Aster', uuid: '5f3c9a7e-2b41-4d8e-9c6a-1e0f7b3d2a94',
        accessToken: '', clientToken: '', webToken: 'vat_bounds', refreshToken: 'vrt_bounds',
        webTokenExpiresAt: Math.floor(Date.now() / 1000) + 86_400, tokenType: 'Bearer', userId: '42', servers: [],
        discordId: null, discordUsername: null, discordGlobalName: null, discordAvatar: null, role: null, status: null,
        hasGamePass: true, canJoin: true, canChangeUsernameOnce: false, activeSkinUrl: null, activeSkinModel: null,
        backendBaseUrl: site.baseUrl,
    }, null, 2));
    const backend = new Backend({ binary: wrapper, env, keyringDir });
    t.after(() => backend.close());
    const peakBytes = () => {
        const status = fs.readFileSync(`/proc/${fs.readFileSync(pidFile, 'utf8').trim()}/status`, 'utf8');
        return Number(/^VmHWM:\s+(\d+) kB$/m.exec(status)[1]) * 1024;
    };
    return { backend, env, peakBytes };
}

test('endless and oversized JSON replies fail their commands and the back end stays small', async (t) => {
    assert.ok(fs.existsSync(headlessBinary()), `${headlessBinary()} is missing: build it first (or set VELMORA_BUILD_DIR)`);
    const { backend, env, peakBytes } = limitedBackend(t, 'bounds');

    const profile = '{"profile":{"uuid":"5f3c9a7e2b414d8e9c6a1e0f7b3d2a94","username":"Aster","has_game_pass":true,' +
        '"can_join":true,"discord":null}}';
    const fine = { 'GET /api/v1/launcher/profile': [200, profile, Buffer.byteLength(profile)] };
    // [command, the route that misbehaves, its answer, the bound]
    const cases = [
        ['news_list', 'GET /api/v1/launcher/news', [200, '[{"id":"1","title":"', endless], '4 MiB'],
        ['news_list', 'GET /api/v1/launcher/news', [200, '[', 1 << 30], '4 MiB'],
        ['launcher_update_check', 'GET /updater/', [200, '{"version":"9.9.9","notes":"', 1 << 30], '4 MiB'],
        ['launcher_update_check', 'GET /updater/', [200, '{"version":"9.9.9","notes":"', endless], '4 MiB'],
        ['account_refresh', 'GET /api/v1/launcher/profile', [200, '{"profile":{"username":"', endless], '4 MiB'],
        ['mods_list', 'GET /modpack/public/manifest', [200, '{"files":[', endless], '16 MiB'],
        ['launch_start', 'GET /runtime/public/manifest', [200, '{"files":[', 1 << 30], '16 MiB'],
        ['launch_start', 'GET /runtime/public/manifest', [200, '{"files":[', endless], '16 MiB'],
    ];
    for (const [command, route, answer, size] of cases) {
        site.answers.clear();
        for (const [key, value] of Object.entries(fine)) site.answers.set(key, value);
        site.answers.set(route, answer);
        sent.delete(route);
        const reply = await backend.request(command, {}, 60_000);
        assert.equal(reply.ok, false, `${command} accepted an endless or oversized reply`);
        assert.match(reply.error, new RegExp(`(^|: )network: error decoding response body for url \\(https://[^)]+\\): the reply is larger than ${size}$`),
            `${command}: ${reply.error}`);
        assert.ok(sent.get(route) < 64 * MiB, `${command}: the site sent ${sent.get(route)} bytes`);
        assert.equal((await backend.request('account_state')).ok, true, `${command}: the back end still answers`);
    }

    // A mod-metadata answer that never ends is a failed lookup: the mod keeps its file name and the cache stays small.
    site.answers.clear();
    site.answers.set('GET /modpack/public/manifest', [200, signedModpackManifest, Buffer.byteLength(signedModpackManifest)]);
    site.answers.set('GET /modrinth/v2/project/', [200, '{"title":"', endless]);
    const mods = await backend.request('mods_list', {}, 60_000);
    assert.equal(mods.ok, true, mods.error);
    assert.deepEqual(mods.value.map((m) => [m.id, m.name, m.description]), [['minimap', 'minimap 2.4.0', null], ['zoom', 'zoom 1.3.1', null]]);
    const cache = path.join(env.LocalAppData, 'Velmora', 'cache', 'mod-metadata.json');
    assert.equal(fs.readFileSync(cache, 'utf8'), '{"minimap":null,"zoom":null}');

    const peak = peakBytes();
    t.diagnostic(`peak memory of the back end: ${(peak / MiB).toFixed(1)} MiB`);
    assert.ok(peak < 256 * MiB, `peak memory ${Math.round(peak / MiB)} MiB`);
    const { code, signal } = await backend.close();
    assert.equal(signal, null, backend.stderr);
    assert.equal(code, 0, backend.stderr);
});
