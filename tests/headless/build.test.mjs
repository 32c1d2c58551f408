// End to end: build_status, mods_list and mods_set_enabled against the site's build scenarios.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { communityFiles, metadataProjects } from '../site/build.mjs';
import { startSite } from '../site/server.mjs';
import { backendFor, control, headlessBinary } from './support.mjs';

let site;
before(async () => {
    site = await startSite();
});
after(() => site?.close());

async function scenario(name) {
    const reply = await control(site, 'POST', `/__control/build/scenario?name=${name}`);
    assert.equal(reply.status, 204);
}

// A back end on its own folders, pointed at the scenarios' mod-metadata service.
function buildBackend(t, label) {
    const started = backendFor(t, { ...site, env: { ...site.env, VELMORA_MODRINTH_API_BASE_URL: `${site.baseUrl}/build/modrinth/v2` } }, label);
    const gameData = path.join(started.env.AppData, 'Velmora', 'game data');
    const disabledFile = path.join(gameData, 'config', 'optionalmods', 'disabled-mods.txt');
    return { ...started, gameData, disabledFile };
}

const metadataRequests = () => site.requests().filter((r) => r.path.startsWith('/build/modrinth/v2/project/'));
const isSync = (f) => (f.syncMode ?? (f.relativePath.startsWith('mods/') ? 'SYNC' : '')).trim().toUpperCase() === 'SYNC';

function logLines(env) {
    const dir = path.join(env.AppData, 'Velmora', 'shared data', 'logs');
    if (!fs.existsSync(dir)) return [];
    return fs.readdirSync(dir).flatMap((name) => fs.readFileSync(path.join(dir, name), 'utf8').split('\n'));
}

const sha256 = (data) => crypto.createHash('sha256').update(data).digest('hex');

// An installed build as a completed sync leaves it: the SYNC files in place and modpack-state.json recording them,
// with the fingerprint computed here from the scenario. `extra` adds tracked files the manifest does not list.
function install(gameData, files, extra = []) {
    const tracked = [];
    // A whole second: utimes takes seconds as a float, which would not keep every millisecond exactly.
    const when = new Date(Date.UTC(2026, 11, 1, 10, 0, 0));
    for (const file of [...files.filter(isSync), ...extra]) {
        const target = path.join(gameData, file.relativePath);
        fs.mkdirSync(path.dirname(target), { recursive: true });
        fs.writeFileSync(target, file.body);
        fs.utimesSync(target, when, when);
        tracked.push({ relativePath: file.relativePath, sha256: sha256(file.body), size: Buffer.byteLength(file.body), lastModifiedMillis: when.getTime() });
    }
    const lines = files.filter(isSync).map((f) => [f.relativePath.replaceAll('\\', '/'), sha256(f.body), 'SYNC',
        (f.optionalKey ?? '').trim().toLowerCase(), f.bucket].join('|')).sort();
    const state = { manifestSha256: sha256(lines.join('\n')), files: tracked, optionalKeys: [], optionalFiles: [], seededPaths: [], syncRoots: ['mods'] };
    fs.mkdirSync(path.join(gameData, 'config', 'velmora'), { recursive: true });
    fs.writeFileSync(path.join(gameData, 'config', 'velmora', 'modpack-state.json'), JSON.stringify(state));
}

// Bytes the back end process has read so far (read(2) and friends, sockets included).
function bytesRead(env) {
    for (const pid of fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
        try {
            if (fs.readlinkSync(`/proc/${pid}/exe`) !== headlessBinary()) continue;
            if (!fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(`AppData=${env.AppData}`)) continue;
            return Number(/rchar: (\d+)/.exec(fs.readFileSync(`/proc/${pid}/io`, 'utf8'))[1]);
        } catch {
            // Gone, or not ours.
        }
    }
    throw new Error('velmora-headless is not running');
}

test('build status, mod list and switches against the local site', async (t) => {
    assert.ok(fs.existsSync(headlessBinary()), `${headlessBinary()} is missing: build it first (or set VELMORA_BUILD_DIR)`);
    t.after(() => scenario(''));

    await t.test('nothing installed: an update of every SYNC file', async () => {
        await scenario('community');
        const { backend } = buildBackend(t, 'build-fresh');
        const reply = await backend.request('build_status');
        assert.equal(reply.ok, true, reply.error);
        assert.deepEqual(reply.value, {
            state: 'update', totalFiles: 0, missingFiles: communityFiles.filter(isSync).length,
            minecraftVersion: '1.20.1', loader: 'Vanilla', loaderVersion: null, version: null, changelog: null,
        });
    });

    await t.test('an installed build is ready and checked without reading its files', async () => {
        await scenario('community');
        const { backend, env, gameData } = buildBackend(t, 'build-installed');
        const big = { relativePath: 'mods/big-library.jar', body: Buffer.alloc(32 << 20, 7) };
        install(gameData, communityFiles, [big]);
        const tracked = communityFiles.filter(isSync).length + 1;
        // The first request warms the process up (client, TLS, logs); the second is measured.
        assert.equal((await backend.request('build_status')).value.state, 'ready');
        const before = bytesRead(env);
        const reply = await backend.request('build_status');
        const read = bytesRead(env) - before;
        assert.deepEqual([reply.value.state, reply.value.totalFiles, reply.value.missingFiles], ['ready', tracked, 0]);
        assert.ok(read < 1 << 20, `read ${read} bytes`);

        // A new modification time with the same content is hashed (the 32 MiB are read) and still ready.
        fs.utimesSync(path.join(gameData, big.relativePath), new Date(), new Date());
        const touched = bytesRead(env);
        assert.equal((await backend.request('build_status')).value.state, 'ready');
        assert.ok(bytesRead(env) - touched >= 32 << 20);

        fs.rmSync(path.join(gameData, 'mods', 'thornvale-core-2.0.0.jar'));
        const missing = await backend.request('build_status');
        assert.deepEqual([missing.value.state, missing.value.totalFiles, missing.value.missingFiles], ['update', tracked, 1]);

        // A state file of the wrong shape counts as none, with a warning.
        fs.writeFileSync(path.join(gameData, 'config', 'velmora', 'modpack-state.json'), '{"files":[{}]}');
        const rebuilt = await backend.request('build_status');
        assert.deepEqual([rebuilt.value.state, rebuilt.value.totalFiles, rebuilt.value.missingFiles], ['update', 0, tracked - 1]);
        await backend.close();
        assert.ok(logLines(env).some((l) => / WARN velmora_lib::sync::state: local modpack state could not be read; rebuilding it error=/.test(l)));
    });

    await t.test('an unavailable modpack manifest is folded into the answer and logged', async () => {
        await scenario('broken');
        const { backend, env } = buildBackend(t, 'build-broken');
        const reply = await backend.request('build_status');
        assert.equal(reply.ok, true, reply.error);
        assert.deepEqual(reply.value, {
            state: 'unavailable', totalFiles: 0, missingFiles: 0,
            minecraftVersion: '1.20.1', loader: 'Vanilla', loaderVersion: null, version: null, changelog: null,
        });
        await backend.close();
        const warn = logLines(env).filter((l) => l.includes('modpack manifest unavailable'));
        assert.equal(warn.length, 1, logLines(env).join('\n'));
        assert.match(warn[0], /WARN velmora_lib::ipc::commands: modpack manifest unavailable error=The modpack is being rebuilt\./);

        const mods = await buildBackend(t, 'build-broken-mods').backend.request('mods_list');
        assert.deepEqual(mods, { id: mods.id, ok: false, error: 'The modpack is being rebuilt.' });
    });

    await t.test('hostile manifests are refused with their sentences', async () => {
        const cases = [
            ['bad-signature', 'Modpack manifest signature is invalid.'],
            ['wrong-digest', 'Modpack manifest integrity check failed.'],
            ['duplicate-path', 'Modpack manifest integrity check failed.'],
        ];
        const { backend, gameData } = buildBackend(t, 'build-hostile');
        for (const [name, error] of cases) {
            await scenario(name);
            const mods = await backend.request('mods_list');
            assert.equal(mods.error, error, name);
            const status = await backend.request('build_status');
            assert.equal(status.value.state, 'unavailable', name);
        }
        assert.deepEqual(fs.readdirSync(gameData), []);
    });

    await t.test('mods_list answers from the metadata service once, then from its cache', async () => {
        await scenario('community');
        site.reset();
        const { backend, env } = buildBackend(t, 'build-mods');
        const reply = await backend.request('mods_list');
        assert.equal(reply.ok, true, reply.error);
        const size = (p) => Buffer.byteLength(communityFiles.find((f) => f.relativePath === p).body);
        assert.deepEqual(reply.value.slice(0, 3), [
            { id: 'sodium', name: 'Sodium', description: 'A faster renderer.', version: null, iconUrl: `${site.baseUrl}/build/modrinth/icons/sodium.png`, enabled: true, sizeBytes: size('mods/sodium-fabric-mc1.20.1-0.5.3.jar') },
            { id: 'zoom', name: 'Zoom', description: null, version: null, iconUrl: null, enabled: true, sizeBytes: size('mods/zoom-1.3.1.jar') },
            { id: 'shaders', name: 'Shaders Plus', description: 'Pretty light.', version: null, iconUrl: null, enabled: true, sizeBytes: size('mods/.optional_mods/Shaders_Plus-1.2.jar') },
        ]);
        assert.deepEqual(reply.value[3], { id: 'extra1', name: 'extra 1', description: null, version: null, iconUrl: null, enabled: true, sizeBytes: size('mods/extra-1.jar') });
        assert.equal(reply.value.length, 23);
        assert.equal(metadataRequests().length, 23);

        const cache = fs.readFileSync(path.join(env.LocalAppData, 'Velmora', 'cache', 'mod-metadata.json'), 'utf8');
        assert.ok(!cache.includes('\n') && !cache.includes(': '), cache);
        const cached = JSON.parse(cache);
        assert.equal(cached.extra1, null);
        assert.deepEqual(cached.sodium, { ...metadataProjects.sodium, icon_url: `${site.baseUrl}/build/modrinth/icons/sodium.png` });

        const again = await backend.request('mods_list');
        assert.deepEqual(again.value, reply.value);
        assert.equal(metadataRequests().length, 23);
    });

    await t.test('a mod-metadata.json that is a link is neither read nor written through', async () => {
        await scenario('community');
        const { backend, env } = buildBackend(t, 'build-cache-link');
        const cacheDir = path.join(env.LocalAppData, 'Velmora', 'cache');
        const outside = path.join(env.HOME, 'precious.json');
        const planted = JSON.stringify({ sodium: { title: 'Planted', description: null, icon_url: null } });
        fs.writeFileSync(outside, planted);
        fs.mkdirSync(cacheDir, { recursive: true });
        fs.symlinkSync(outside, path.join(cacheDir, 'mod-metadata.json'));
        const reply = await backend.request('mods_list');
        assert.equal(reply.ok, true, reply.error);
        assert.equal(reply.value.find((m) => m.id === 'sodium').name, 'Sodium');
        assert.equal(fs.readFileSync(outside, 'utf8'), planted);
        const cache = path.join(cacheDir, 'mod-metadata.json');
        assert.ok(fs.lstatSync(cache).isFile());
        assert.equal(JSON.parse(fs.readFileSync(cache, 'utf8')).sodium.title, 'Sodium');
    });

    await t.test('mods_set_enabled writes the key form; twenty switches at once all survive', async () => {
        await scenario('community');
        const { backend, disabledFile } = buildBackend(t, 'build-switch');
        const reply = await backend.request('mods_set_enabled', { id: 'Sodium', enabled: false });
        assert.equal(reply.ok, true, reply.error);
        assert.equal(fs.readFileSync(disabledFile, 'utf8'), 'sodium\n');
        assert.equal(reply.value.find((m) => m.id === 'sodium').enabled, false);
        // The command only switches: nothing is placed or removed until the next sync.
        assert.deepEqual(fs.readdirSync(path.dirname(path.dirname(disabledFile))), ['optionalmods']);

        const replies = await Promise.all(Array.from({ length: 20 }, (_, i) =>
            backend.request('mods_set_enabled', { id: `EXTRA${i + 1}`, enabled: false }, 60_000)));
        for (const r of replies) assert.equal(r.ok, true, r.error);
        const keys = fs.readFileSync(disabledFile, 'utf8').split('\n');
        assert.equal(keys.pop(), '');
        assert.deepEqual(keys, ['sodium', ...Array.from({ length: 20 }, (_, i) => `extra${i + 1}`)].sort());

        const enabled = await backend.request('mods_set_enabled', { id: ' sodium ', enabled: true });
        assert.equal(enabled.value.find((m) => m.id === 'sodium').enabled, true);
        assert.ok(!fs.readFileSync(disabledFile, 'utf8').includes('sodium'));
    });
});
