// The site's side of a launch: a signed runtime manifest whose version files start a stand-in game (built here with
// javac), the game session, and an authlib-injector stand-in in the Maven repository. Test knobs at
// POST /__control/launch (a JSON object that replaces every knob; {} restores the defaults) and
// POST /__control/launch/release (lets held requests finish); GET /__control/launch/held answers once a request is
// held back.

import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { buildInCache, signedRuntimeManifest } from './server.mjs';

const sourceDir = path.join(path.dirname(fileURLToPath(import.meta.url)), 'standin');
const sha256 = (data) => crypto.createHash('sha256').update(data).digest('hex');

export const standinVersionId = '1.20.1';
export const agentMavenPath = '/maven2/org/glavo/hmcl/authlib-injector/1.2.7/authlib-injector-1.2.7.jar';
const libraryPath = 'org/thornvale/standin/standin-lib/1.0/standin-lib-1.0.jar';
const standinJavaMajor = 17; // the machine's JDK, which the Java vendors' stand-ins package

// ---------------------------------------------------------------------------------------------------------------
// The stand-in jars, built once per source change into the site's cache (so their digests stay the same between
// runs, which the demo's configuration relies on).

function buildJars(cacheDir) {
    const sources = fs.readdirSync(sourceDir).filter((name) => name.endsWith('.java')).sort();
    const hash = sha256(sources.map((name) => name + '\0' + fs.readFileSync(path.join(sourceDir, name))).join('\0'))
        .slice(0, 16);
    const out = path.join(cacheDir, `standin-${hash}`);
    buildInCache(out, (work) => {
        const classes = path.join(work, 'classes');
        execFileSync('javac', ['--release', '11', '-d', classes, ...sources.map((name) => path.join(sourceDir, name))],
            { stdio: ['ignore', 'pipe', 'pipe'] });
        fs.writeFileSync(path.join(work, 'agent.mf'), 'Premain-Class: org.thornvale.standin.agent.Agent\n');
        const jar = (args) => execFileSync('jar', args, { cwd: work, stdio: ['ignore', 'pipe', 'pipe'] });
        jar(['--create', '--file', 'game.jar', '-C', 'classes', 'org/thornvale/standin/Game.class']);
        jar(['--create', '--file', 'library.jar', '-C', 'classes', 'org/thornvale/standin/Banner.class']);
        jar(['--create', '--file', 'agent.jar', '--manifest', 'agent.mf', '-C', 'classes', 'org/thornvale/standin/agent']);
    });
    return { game: path.join(out, 'game.jar'), library: path.join(out, 'library.jar'), agent: path.join(out, 'agent.jar') };
}

function versionFile({ javaMajor, library, patch }) {
    return Buffer.from(JSON.stringify({
        id: standinVersionId,
        type: 'release',
        mainClass: 'org.thornvale.standin.Game',
        assets: '5',
        javaVersion: { component: 'java-runtime-gamma', majorVersion: javaMajor },
        arguments: {
            game: ['--username', '${auth_player_name}', '--version', '${version_name}', '--gameDir', '${game_directory}',
                '--assetsDir', '${assets_root}', '--assetIndex', '${assets_index_name}', '--uuid', '${auth_uuid}',
                '--accessToken', '${auth_access_token}', '--clientId', '${clientid}', '--userType', '${user_type}',
                '--versionType', '${version_type}'],
            jvm: ['-Djava.library.path=${natives_directory}', '-cp', '${classpath}'],
        },
        libraries: [{
            name: 'org.thornvale.standin:standin-lib:1.0',
            downloads: { artifact: { path: libraryPath, size: library.length } },
        }],
        ...patch,
    }, null, 2) + '\n');
}

const defaultKnobs = {
    platform: 'linux-x64', // signed into the runtime manifest; null leaves it out
    runtimeManifest: 'ok', // 'ok', 'bad-signature', 'unavailable'
    javaMajor: standinJavaMajor, // the version file's required Java
    holdFile: null, // a runtime file path whose download waits for /__control/launch/release
    holdPrefix: null, // a path prefix whose GET requests (modpack files, Java archives, ...) wait likewise
    // 'ok', 'unauthorized-once', 'other-profile', 'hold', 'unauthorized-then-hold' (401, then every retry held)
    session: 'ok',
    tokenLifetime: null, // seconds: the expires_in of the launcher tokens issued at sign-in and refresh
    canJoin: true, // the profile's can_join
    agent: 'ok', // 'ok' or 'tampered' (the Maven jar no longer has the configured digest)
    versionPatch: {}, // keys that replace the version file's own (a hostile inheritsFrom, jar or libraries)
};

// Installs the launch routes in front of the site's own (which they partly stand in for and partly wrap) and adds
// the agent's digest to the launcher's environment.
export function installLaunchSite({ routes, env, baseUrl, signingKey, cacheDir }) {
    const jars = buildJars(cacheDir);
    const game = fs.readFileSync(jars.game);
    const library = fs.readFileSync(jars.library);
    const agent = fs.readFileSync(jars.agent);
    env.VELMORA_AUTHLIB_INJECTOR_SHA256 = sha256(agent);

    let knobs = { ...defaultKnobs };
    let held = [];
    let sessionRequests = 0;
    const siteRoute = (method, pathname) => routes.find(([m, pattern]) => m === method && pattern.test(pathname));
    const siteProfile = siteRoute('GET', '/api/v1/launcher/profile');
    const siteSession = siteRoute('POST', '/api/v1/launcher/game-session');
    const siteDeviceToken = siteRoute('POST', '/api/v1/launcher/device/token');
    const siteRefresh = siteRoute('POST', '/api/v1/launcher/token/refresh');
    // The launcher believes its tokens live this long (the site itself keeps them valid for longer).
    const withTokenLifetime = (route) => (...args) => {
        const [status, body, type] = route[2](...args);
        if (status === 200 && knobs.tokenLifetime !== null) body.expires_in = knobs.tokenLifetime;
        return [status, body, type];
    };
    // The Java vendors' stand-ins offer their one runtime (made from the machine's JDK) for its own major only.
    const azul = siteRoute('GET', '/azul/metadata/v1/zulu/packages');
    const adoptium = siteRoute('GET', `/adoptium/v3/assets/latest/${standinJavaMajor}/hotspot`);

    // Callers of GET /__control/launch/held waiting for the next request held back.
    let heldWatchers = [];
    const hold = () => new Promise((resolve) => {
        held.push(resolve);
        const watching = heldWatchers;
        heldWatchers = [];
        for (const tell of watching) tell();
    });
    const release = () => {
        const waiting = held;
        held = [];
        for (const resolve of waiting) resolve();
        return waiting.length;
    };

    function runtimeFiles() {
        return [
            { relativePath: `versions/${standinVersionId}/${standinVersionId}.json`, group: 'version',
                body: versionFile({ javaMajor: knobs.javaMajor, library, patch: knobs.versionPatch }) },
            { relativePath: `versions/${standinVersionId}/${standinVersionId}.jar`, group: 'client', body: game },
            { relativePath: `libraries/${libraryPath}`, group: 'libraries', body: library,
                mirrorUrl: `${baseUrl}/mirror/runtime/files/libraries/${libraryPath}` },
        ];
    }

    const runtimeManifest = () => signedRuntimeManifest({ signingKey, versionId: standinVersionId,
        platform: knobs.platform, files: runtimeFiles(), badSignature: knobs.runtimeManifest === 'bad-signature' });

    const launchRoutes = [
        ['POST', /^\/__control\/launch$/, (req, m, url, raw) => {
            const given = raw.length ? JSON.parse(raw.toString('utf8')) : {};
            knobs = { ...defaultKnobs, ...given };
            sessionRequests = 0;
            release();
            return [200, knobs];
        }],
        ['POST', /^\/__control\/launch\/release$/, () => [200, { released: release() }]],
        ['GET', /^\/__control\/launch$/, () => [200, { knobs, held: held.length, sessionRequests }]],
        // Answers once a request is held back (at once when one is), told by the hold itself.
        ['GET', /^\/__control\/launch\/held$/, () => (held.length > 0 ? [200, { held: held.length }]
            : new Promise((resolve) => heldWatchers.push(() => resolve([200, { held: held.length }]))))],

        ['GET', /^\/runtime\/public\/manifest$/, () => knobs.runtimeManifest === 'unavailable'
            ? [503, { message: 'Runtime manifests are being rebuilt.' }]
            : [200, runtimeManifest()]],
        ['GET', /^\/(?:mirror\/)?runtime\/files\/(.+)$/, async (req, m) => {
            const relativePath = decodeURIComponent(m[1]);
            const file = runtimeFiles().find((f) => f.relativePath === relativePath);
            if (!file) return [404, { message: 'Not found.' }];
            if (knobs.holdFile === relativePath) await hold();
            return [200, file.body, 'application/java-archive'];
        }],
        ['POST', /^\/api\/v1\/launcher\/device\/token$/, withTokenLifetime(siteDeviceToken)],
        ['POST', /^\/api\/v1\/launcher\/token\/refresh$/, withTokenLifetime(siteRefresh)],
        ['GET', /^\/api\/v1\/launcher\/profile$/, (...args) => {
            const [status, body, type] = siteProfile[2](...args);
            if (status === 200 && body?.profile) body.profile.can_join = knobs.canJoin;
            return [status, body, type];
        }],
        ['POST', /^\/api\/v1\/launcher\/game-session$/, async (...args) => {
            sessionRequests += 1;
            const unauthorizedFirst = knobs.session === 'unauthorized-once' || knobs.session === 'unauthorized-then-hold';
            if (unauthorizedFirst && sessionRequests === 1)
                return [401, { message: 'The launcher session has expired.' }];
            if (knobs.session === 'hold' || knobs.session === 'unauthorized-then-hold') await hold();
            const [status, body, type] = siteSession[2](...args);
            if (status === 200 && knobs.session === 'other-profile')
                body.selected_profile = { id: crypto.randomUUID().replaceAll('-', ''), name: 'Someone' };
            return [status, body, type];
        }],
        // A launch that asks for a Java the machine lacks gets the vendors' stand-in runtime offered for that major.
        ['GET', /^\/azul\/metadata\/v1\/zulu\/packages$/, (req, m, url, raw) => {
            const asked = new URL(url);
            if (asked.searchParams.get('java_version') === String(knobs.javaMajor))
                asked.searchParams.set('java_version', String(standinJavaMajor));
            return azul[2](req, azul[1].exec(asked.pathname), asked, raw);
        }],
        ['GET', /^\/adoptium\/v3\/assets\/latest\/(\d+)\/hotspot$/, (req, m, url, raw) => {
            const major = m[1] === String(knobs.javaMajor) ? standinJavaMajor : m[1];
            const pathname = `/adoptium/v3/assets/latest/${major}/hotspot`;
            return adoptium[2](req, adoptium[1].exec(pathname), url, raw);
        }],
        ['GET', new RegExp(`^${agentMavenPath.replaceAll('.', '\\.')}$`), () =>
            [200, knobs.agent === 'tampered' ? Buffer.concat([agent, Buffer.from('tampered')]) : agent,
                'application/java-archive']],
    ];
    routes.unshift(...launchRoutes);
    // Every GET of the site can be held back by its path.
    for (const route of routes) {
        const [method, , handler] = route;
        if (method !== 'GET') continue;
        // Synchronous unless held: the launch routes call some site handlers directly.
        route[2] = (req, m, url, raw) => (knobs.holdPrefix && url.pathname.startsWith(knobs.holdPrefix)
            ? hold().then(() => handler(req, m, url, raw))
            : handler(req, m, url, raw));
    }
    return jars;
}
