// End to end: the back end's news and optional-mod list read what the community site publishes.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { startSite } from '../site/server.mjs';
import { backendFor, headlessBinary } from './support.mjs';

let site;
before(async () => {
    site = await startSite();
});
after(() => site?.close());

function siteJson(route) {
    return new Promise((resolve, reject) => {
        https.get(`${site.baseUrl}${route}`, { ca: site.ca }, (res) => {
            let body = '';
            res.setEncoding('utf8');
            res.on('data', (chunk) => {
                body += chunk;
            });
            res.on('end', () => resolve(JSON.parse(body)));
        }).on('error', reject);
    });
}

test('news and optional mods come from the site', async (t) => {
    assert.ok(fs.existsSync(headlessBinary()), `${headlessBinary()} is missing: build it first (or set VELMORA_BUILD_DIR)`);
    const { backend, env } = backendFor(t, site, 'services');

    await t.test('news_list hands the posts over in the site order', async () => {
        const reply = await backend.request('news_list');
        assert.equal(reply.ok, true, reply.error);
        const posts = await siteJson('/api/v1/launcher/news');
        const keys = ['id', 'title', 'excerpt', 'content', 'imageUrl', 'publishedAt'];
        assert.deepEqual(reply.value, posts.map((p) => Object.fromEntries(keys.map((k) => [k, p[k] ?? null]))));
        for (const post of reply.value) assert.deepEqual(Object.keys(post), keys);
    });

    await t.test('build_status accepts both signed manifests', async () => {
        const reply = await backend.request('build_status');
        assert.equal(reply.ok, true, reply.error);
        // "unavailable" or an empty Minecraft version would mean a manifest was refused.
        const { missingFiles, ...rest } = reply.value;
        assert.deepEqual(rest, { state: 'update', totalFiles: 0, minecraftVersion: '1.20.1', loader: 'Vanilla', loaderVersion: null, version: null, changelog: null });
        assert.ok(missingFiles > 0, `missingFiles ${missingFiles}`);
        assert.deepEqual(Object.keys(reply.value), ['state', 'totalFiles', 'missingFiles', 'minecraftVersion', 'loader', 'loaderVersion', 'version', 'changelog']);
    });

    await t.test('mods_list names the optional mods with their Modrinth details', async () => {
        const reply = await backend.request('mods_list');
        assert.equal(reply.ok, true, reply.error);
        const manifest = await siteJson('/modpack/public/manifest');
        const size = (key) => manifest.files.find((f) => f.optionalKey === key).size;
        const modrinth = env.VELMORA_MODRINTH_API_BASE_URL;
        assert.deepEqual(reply.value, [
            { id: 'minimap', name: 'Minimap', description: 'A small map of the surroundings in a corner of the screen.', version: null, iconUrl: `${site.baseUrl}/modrinth/icons/minimap.png`, enabled: true, sizeBytes: size('minimap') },
            { id: 'zoom', name: 'Zoom', description: 'Zoom in on distant things with one key.', version: null, iconUrl: `${site.baseUrl}/modrinth/icons/zoom.png`, enabled: true, sizeBytes: size('zoom') },
        ]);
        const lookups = site.requests().filter((r) => r.path.startsWith(new URL(modrinth).pathname + '/project/'));
        assert.equal(lookups.length, 2);

        // Switching one off is kept in the disabled set; the list needs no further lookups (they are cached).
        const switched = await backend.request('mods_set_enabled', { id: 'Zoom', enabled: false });
        assert.equal(switched.ok, true, switched.error);
        assert.deepEqual(switched.value.map((m) => [m.id, m.enabled]), [['minimap', true], ['zoom', false]]);
        const disabled = path.join(env.AppData, 'Velmora', 'game data', 'config', 'optionalmods', 'disabled-mods.txt');
        assert.equal(fs.readFileSync(disabled, 'utf8'), 'zoom\n');
        assert.equal(site.requests().filter((r) => r.path.includes('/project/')).length, 2);
    });
});
