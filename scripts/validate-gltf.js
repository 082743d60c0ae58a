#!/usr/bin/env node
// Checks glTF files with the Khronos glTF validator (the npm package
// `gltf-validator`, a library: this script is its command line).
//
//   scripts/install-deps.sh   # once: the npm packages of package.json
//   node scripts/validate-gltf.js out/tentacle/tentacle.glb
//
// Prints every issue the validator reports and a count per file. Exit code:
// 0 when no file has errors or warnings, 1 when one has, 2 when a file cannot
// be read or the validator is not installed.
'use strict';

const fs = require('fs');
const path = require('path');

let validator;
try {
    validator = require('gltf-validator');
} catch (e) {
    console.error('error: the npm package gltf-validator is not installed where node can find it;\n' +
                  '  scripts/install-deps.sh installs the npm packages of package.json into node_modules');
    process.exit(2);
}

const severities = ['error', 'warning', 'info', 'hint'];

async function validate(file) {
    let bytes;
    try {
        bytes = new Uint8Array(fs.readFileSync(file));
    } catch (e) {
        console.error(`${file}: error: cannot read the file: ${e.message}`);
        return 2;
    }
    let report;
    try {
        report = await validator.validateBytes(bytes, {uri: path.basename(file), maxIssues: 100});
    } catch (e) {
        console.error(`${file}: error: the validator cannot read it: ${e}`);
        return 2;
    }
    const issues = report.issues;
    for (const m of issues.messages)
        console.log(`${file}: ${severities[m.severity] || m.severity}: ${m.code}` +
                    `${m.pointer ? ' at ' + m.pointer : ''}: ${m.message}`);
    console.log(`${file}: ${issues.numErrors} errors, ${issues.numWarnings} warnings, ${issues.numInfos} infos, ` +
                `${issues.numHints} hints (glTF validator ${report.validatorVersion})`);
    return issues.numErrors > 0 || issues.numWarnings > 0 ? 1 : 0;
}

async function main() {
    const files = process.argv.slice(2);
    if (files.length === 0) {
        console.error('usage: node scripts/validate-gltf.js FILE.glb [FILE.glb ...]');
        return 2;
    }
    let worst = 0;
    for (const file of files) worst = Math.max(worst, await validate(file));
    return worst;
}

main().then((code) => process.exit(code));
