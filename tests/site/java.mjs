// The Java vendors' metadata services: the Azul metadata service (…/azul/metadata/v1) and the Adoptium API
// (…/adoptium/v3). Both offer one real Java 17 runtime, made with jlink from the machine's JDK on first use and kept
// in the site's cache: Azul as a tar.gz, Adoptium as a zip, with their SHA-256 digests. Other majors, platforms or
// package types get no package, as the real services answer.
//
// Test knobs at POST /__control/java (a JSON object that replaces every knob; {} restores the defaults):
//   azul:     "ok" | "empty" (no package) | "fail" (HTTP 503) | "bad-digest" (a package whose digest does not match)
//   adoptium: the same words

import { execFile } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';

import { buildInCacheAsync } from './server.mjs';

const jdkHome = '/usr/lib/jvm/java-17-openjdk-amd64';
const runtimeMajor = 17;
const topFolder = 'jdk-17-thornvale-standin-jre';
export const javaPackageNames = {
    azul: 'zulu17.50.19-standin-ca-jre17.0.11-linux_x64.tar.gz',
    adoptium: 'OpenJDK17U-jre_x64_linux_hotspot_17.0.11_9.zip',
};
const defaults = { azul: 'ok', adoptium: 'ok' };
const sha256 = (data) => crypto.createHash('sha256').update(data).digest('hex');

// jlink image packed twice, built once into the cache (other sites running at the same time use the winner's copy).
// Built while the site goes on answering: it takes seconds.
async function buildRuntime(cacheDir) {
    // java.instrument too: the game is started with the authlib-injector agent.
    const modules = ['java.base', 'java.instrument'];
    const out = path.join(cacheDir, `java-standin-${modules.join('+')}`);
    await buildInCacheAsync(out, async (work) => {
        const run = (program, args) => promisify(execFile)(program, args, { cwd: work, maxBuffer: 16 << 20 });
        await run(path.join(jdkHome, 'bin', 'jlink'), ['--add-modules', modules.join(','), '--strip-debug',
            '--no-man-pages', '--no-header-files', '--compress=2', '--output', topFolder]);
        await run('tar', ['czf', 'runtime.tar.gz', topFolder]);
        await run('zip', ['-q', '-r', 'runtime.zip', topFolder]);
        fs.rmSync(path.join(work, topFolder), { recursive: true });
    });
    return { tarGz: path.join(out, 'runtime.tar.gz'), zip: path.join(out, 'runtime.zip') };
}

export function javaRoutes(cacheDir) {
    let knobs = { ...defaults };
    let runtime = null;
    // The two archives with their digests, built on first use (one build however many requests wait for it).
    const archives = () => {
        runtime ??= buildRuntime(cacheDir).then((files) => {
            const tarGz = fs.readFileSync(files.tarGz);
            const zip = fs.readFileSync(files.zip);
            return {
                [javaPackageNames.azul]: { body: tarGz, sha256: sha256(tarGz) },
                [javaPackageNames.adoptium]: { body: zip, sha256: sha256(zip) },
            };
        });
        runtime.catch(() => {
            runtime = null; // a failed build is tried again by the next request
        });
        return runtime;
    };
    const origin = (req) => `https://${req.headers.host}`;
    const digest = (knob, name, built) => (knob === 'bad-digest' ? sha256(`not ${name}`) : built[name].sha256);
    const answer = async (knob, packages) => {
        if (knob === 'fail') return [503, { message: 'The metadata service is unavailable.' }];
        return [200, knob === 'empty' ? [] : await packages()];
    };
    const matches = (url, expected) => Object.entries(expected).every(([key, value]) => url.searchParams.get(key) === value);

    return [
        ['POST', /^\/__control\/java$/, (req, m, url, raw) => {
            const given = raw.length ? JSON.parse(raw.toString('utf8')) : {};
            knobs = { ...defaults, ...given };
            return [204];
        }],
        ['GET', /^\/azul\/metadata\/v1\/zulu\/packages$/, (req, m, url) => {
            const wanted = matches(url, { arch: 'x86_64', java_version: String(runtimeMajor), os: 'linux',
                archive_type: 'tar.gz', java_package_type: 'jre', javafx_bundled: 'false', latest: 'true' });
            return answer(knobs.azul, async () => (wanted ? [{
                name: javaPackageNames.azul,
                download_url: `${origin(req)}/java/files/${javaPackageNames.azul}`,
                sha256_hash: digest(knobs.azul, javaPackageNames.azul, await archives()),
            }] : []));
        }],
        ['GET', /^\/adoptium\/v3\/assets\/latest\/(\d+)\/hotspot$/, async (req, m, url) => {
            const wanted = m[1] === String(runtimeMajor)
                && matches(url, { architecture: 'x64', image_type: 'jre', os: 'linux', vendor: 'eclipse' });
            const built = wanted ? await archives() : null;
            return answer(knobs.adoptium, () => (wanted ? [{
                binary: {
                    architecture: 'x64', image_type: 'jre', os: 'linux',
                    package: {
                        name: javaPackageNames.adoptium,
                        link: `${origin(req)}/java/files/${javaPackageNames.adoptium}`,
                        size: built[javaPackageNames.adoptium].body.length,
                        checksum: digest(knobs.adoptium, javaPackageNames.adoptium, built),
                    },
                },
                release_name: 'jdk-17.0.11+9',
                vendor: 'eclipse',
                version: { major: runtimeMajor, minor: 0, security: 11 },
            }] : []));
        }],
        ['GET', /^\/java\/files\/([^/]+)$/, async (req, m) => {
            const file = (await archives())[decodeURIComponent(m[1])];
            return file ? [200, file.body, 'application/octet-stream'] : [404, { message: 'Not found.' }];
        }],
    ];
}
