// Checks the interface's command map (src/lib/commands.ts) against the program's command
// table, as the command manifest program prints it: every command the map lists must be in
// the table; for a built command, every argument key the command reads must be in the map
// and every key the map sends must be read, with the same JSON form, a key the map may leave
// out must be optional in the command, a raw-body command must be among the raw ones, and
// the result the command answers must have the form the map expects. The map is read
// through the TypeScript compiler, so aliases and interfaces resolve as the type check sees
// them.
//
//   node scripts/check_command_contract.mjs MANIFEST_PROGRAM COMMANDS_TS [--expect FILE]
//
// Prints each disagreement on a line of its own and fails when there is one. With
// --expect, passes only when the disagreements are exactly the lines of FILE (the check's
// own test, over a map with planted faults).
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import ts from 'typescript';

const args = process.argv.slice(2);
const expectAt = args.indexOf('--expect');
const expectFile = expectAt >= 0 ? args.splice(expectAt, 2)[1] : null;
if (args.length !== 2 || (expectAt >= 0 && !expectFile)) {
	console.error('usage: check_command_contract.mjs MANIFEST_PROGRAM COMMANDS_TS [--expect FILE]');
	process.exit(2);
}
const [manifestProgram, commandsFile] = args;

const manifest = new Map();
for (const line of execFileSync(manifestProgram, { encoding: 'utf8', maxBuffer: 64 << 20 }).split('\n')) {
	if (!line.trim()) continue;
	const row = JSON.parse(line);
	manifest.set(row.name, row);
}
if (manifest.size === 0) {
	console.error('check_command_contract: the manifest program printed no command');
	process.exit(2);
}

// ---- commands.ts, through the compiler ----

const program = ts.createProgram([commandsFile], {
	strict: true,
	noEmit: true,
	skipLibCheck: true,
	target: ts.ScriptTarget.ES2022
});
const source = program.getSourceFile(commandsFile);
if (!source) {
	console.error(`check_command_contract: cannot read ${commandsFile}`);
	process.exit(2);
}
const compileErrors = ts.getPreEmitDiagnostics(program, source);
if (compileErrors.length > 0) {
	for (const d of compileErrors) console.error(ts.flattenDiagnosticMessageText(d.messageText, '\n'));
	console.error(`check_command_contract: ${commandsFile} does not compile`);
	process.exit(2);
}
const checker = program.getTypeChecker();

function declaredInterface(name) {
	for (const statement of source.statements) {
		if (ts.isInterfaceDeclaration(statement) && statement.name.text === name)
			return checker.getDeclaredTypeOfSymbol(checker.getSymbolAtLocation(statement.name));
	}
	return null;
}

const F = ts.TypeFlags;
const MAX_DEPTH = 6;

// The JSON form of a type, in the manifest's terms.
function shapeOfMembers(members, depth) {
	let nullable = false;
	const rest = [];
	for (const t of members) {
		if (t.flags & (F.Null | F.Undefined | F.Void)) nullable = true;
		else rest.push(t);
	}
	let inner;
	if (rest.length === 0) inner = { type: 'null' };
	else if (rest.some((t) => t.flags & (F.Any | F.Unknown))) inner = { type: 'any' };
	else if (rest.every((t) => t.flags & F.BooleanLiteral)) inner = { type: 'boolean' };
	else if (rest.every((t) => t.flags & F.StringLiteral)) inner = { type: 'enum', values: rest.map((t) => t.value) };
	else if (rest.length === 1) inner = shapeOf(rest[0], depth);
	else {
		const of = [];
		if (rest.some((t) => t.flags & F.BooleanLiteral)) of.push({ type: 'boolean' });
		for (const t of rest) if (!(t.flags & F.BooleanLiteral)) of.push(shapeOf(t, depth));
		inner = of.length === 1 ? of[0] : { type: 'union', of };
	}
	return nullable && inner.type !== 'null' ? { type: 'nullable', of: inner } : inner;
}

function shapeOf(type, depth = 0) {
	if (type.flags & (F.Any | F.Unknown)) return { type: 'any' };
	if (type.isUnion()) return shapeOfMembers(type.types, depth);
	if (type.flags & (F.Null | F.Undefined | F.Void)) return { type: 'null' };
	if (type.flags & F.StringLiteral) return { type: 'enum', values: [type.value] };
	if (type.flags & (F.String | F.TemplateLiteral)) return { type: 'string' };
	if (type.flags & (F.Number | F.NumberLiteral)) return { type: 'number' };
	if (type.flags & (F.Boolean | F.BooleanLiteral)) return { type: 'boolean' };
	if (checker.isArrayType(type)) return { type: 'array', items: shapeOf(checker.getTypeArguments(type)[0], depth + 1) };
	if (type.flags & F.Object) {
		if (depth >= MAX_DEPTH) return { type: 'object', open: true, fields: [] };
		const open = checker.getIndexInfosOfType(type).some((info) => !(info.type.flags & F.Never));
		const fields = checker.getPropertiesOfType(type).map((prop) => {
			const optional = (prop.flags & ts.SymbolFlags.Optional) !== 0;
			const t = checker.getTypeOfSymbol(prop);
			const members = t.isUnion() ? t.types : [t];
			const kept = optional ? members.filter((m) => !(m.flags & F.Undefined)) : members;
			return { key: prop.name, optional, type: shapeOfMembers(kept, depth + 1) };
		});
		return { type: 'object', open, fields };
	}
	return { type: 'any' };
}

function commandsOf(interfaceName) {
	const found = new Map();
	const type = declaredInterface(interfaceName);
	if (!type) return found;
	for (const prop of checker.getPropertiesOfType(type)) {
		const command = checker.getTypeOfSymbol(prop);
		const part = (name) => checker.getTypeOfSymbol(checker.getPropertyOfType(command, name));
		found.set(prop.name, { args: part('args'), result: part('result') });
	}
	return found;
}

const jsonCommands = commandsOf('Commands');
const rawCommands = commandsOf('RawCommands');
if (jsonCommands.size === 0) {
	console.error(`check_command_contract: ${commandsFile} has no Commands interface`);
	process.exit(2);
}

// ---- The comparison ----

const problems = [];

function named(shape) {
	switch (shape.type) {
		case 'nullable':
			return `${named(shape.of)} or null`;
		case 'array':
			return `an array of ${named(shape.items)}`;
		case 'enum':
			return `one of ${shape.values.map((v) => `"${v}"`).join(', ')}`;
		case 'object':
			return shape.name ? `a ${shape.name} object` : 'an object';
		case 'union':
			return shape.of.map(named).join(' or ');
		default:
			return `a ${shape.type}`;
	}
}

// `in`: a value commands.ts sends, which the command must take; `out`: a value the
// command answers, which commands.ts must expect.
function compare(cpp, tsShape, where, direction) {
	if (cpp.type === 'any' || tsShape.type === 'any') return;
	const cppNullable = cpp.type === 'nullable';
	const tsNullable = tsShape.type === 'nullable';
	if (direction === 'in' && tsNullable && !cppNullable)
		problems.push(`${where}: commands.ts may send null, the command takes ${named(cpp)}`);
	if (direction === 'out' && cppNullable && !tsNullable)
		problems.push(`${where}: the command may answer null, commands.ts expects ${named(tsShape)}`);
	const c = cppNullable ? cpp.of : cpp;
	const t = tsNullable ? tsShape.of : tsShape;
	if (c.type === 'any' || t.type === 'any') return;
	if (t.type === 'union') {
		const before = problems.length;
		for (const member of t.of) {
			const mark = problems.length;
			compare(c, member, where, direction);
			if (problems.length === mark) {
				problems.length = before;
				return;
			}
		}
		problems.length = before;
		problems.push(`${where}: ${named(c)} in the command, ${named(t)} in commands.ts`);
		return;
	}
	const kind = (s) => (s.type === 'enum' ? 'string' : s.type);
	if (kind(c) !== kind(t)) {
		problems.push(`${where}: ${named(c)} in the command, ${named(t)} in commands.ts`);
		return;
	}
	if (c.type === 'enum' && t.type === 'enum') {
		const [from, to] = direction === 'in' ? [t, c] : [c, t];
		const stray = from.values.filter((v) => !to.values.includes(v));
		if (stray.length > 0) {
			const owner = direction === 'in' ? 'the command does not take' : 'commands.ts does not expect';
			problems.push(`${where}: ${owner} ${stray.map((v) => `"${v}"`).join(', ')}`);
		}
	} else if (c.type === 'array') {
		compare(c.items, t.items, `${where}[]`, direction);
	} else if (c.type === 'object' && c.fields) {
		compareFields(c.fields, t, where, direction);
	}
}

const absentOk = (field) => field.optional || field.type.type === 'nullable';

function compareFields(cppFields, tsObject, where, direction) {
	const tsFields = new Map(tsObject.fields.map((f) => [f.key, f]));
	const cppByKey = new Map(cppFields.map((f) => [f.key, f]));
	for (const field of cppFields) {
		const other = tsFields.get(field.key);
		if (!other) {
			if (direction === 'in' && !absentOk(field))
				problems.push(`${where}.${field.key}: the command requires it, commands.ts does not send it`);
			continue;
		}
		if (direction === 'in' && other.optional && !absentOk(field))
			problems.push(`${where}.${field.key}: optional in commands.ts, required by the command`);
		if (direction === 'out' && field.omitted && !other.optional)
			problems.push(`${where}.${field.key}: the command leaves it out when it has none, commands.ts expects it always`);
		const cppType = direction === 'out' && field.omitted && field.type.type === 'nullable' ? field.type.of : field.type;
		compare(cppType, other.type, `${where}.${field.key}`, direction);
	}
	for (const field of tsObject.fields) {
		if (cppByKey.has(field.key)) continue;
		if (direction === 'in') problems.push(`${where}.${field.key}: commands.ts sends it, the command reads no such key`);
		else if (!absentOk(field)) problems.push(`${where}.${field.key}: commands.ts expects it, the command never writes it`);
	}
}

function compareArgs(name, cppArgs, tsArgs) {
	const where = (key) => `command \`${name}\`, argument \`${key}\``;
	const tsFields = new Map(tsArgs.fields.map((f) => [f.key, f]));
	const cppKeys = new Set(cppArgs.map((a) => a.key));
	for (const arg of cppArgs) {
		const other = tsFields.get(arg.key);
		if (!other) {
			problems.push(`${where(arg.key)}: the command reads it, commands.ts has no such key`);
			continue;
		}
		if (other.optional && arg.type.type !== 'nullable')
			problems.push(`${where(arg.key)}: optional in commands.ts, required by the command`);
		compare(arg.type, other.type, where(arg.key), 'in');
	}
	for (const field of tsArgs.fields) {
		if (!cppKeys.has(field.key))
			problems.push(`${where(field.key)}: commands.ts sends it, the command reads no such key`);
	}
}

for (const [listed, raw] of [
	[jsonCommands, false],
	[rawCommands, true]
]) {
	for (const [name, entry] of listed) {
		const row = manifest.get(name);
		if (!row) {
			problems.push(`command \`${name}\`: in commands.ts but not in the command table`);
			continue;
		}
		if (!row.built || !row.description) continue;
		const description = row.description;
		if (description.raw_body !== raw) {
			problems.push(
				raw
					? `command \`${name}\`: commands.ts sends it raw bytes, the command reads a JSON argument object`
					: `command \`${name}\`: the command reads its request body as raw bytes, commands.ts sends it a JSON argument object`
			);
			continue;
		}
		if (!raw) {
			const tsArgs = shapeOf(entry.args);
			if (tsArgs.type !== 'object') problems.push(`command \`${name}\`: its arguments in commands.ts are not an object`);
			else compareArgs(name, description.args, tsArgs);
		}
		compare(description.result, shapeOf(entry.result), `command \`${name}\`, result`, 'out');
	}
}

if (expectFile) {
	const expected = readFileSync(expectFile, 'utf8')
		.split('\n')
		.filter((l) => l.trim() && !l.startsWith('#'));
	const missing = expected.filter((l) => !problems.includes(l));
	const unexpected = problems.filter((l) => !expected.includes(l));
	for (const l of missing) console.error(`not found: ${l}`);
	for (const l of unexpected) console.error(`not expected: ${l}`);
	if (missing.length || unexpected.length) process.exit(1);
	console.log(`check_command_contract: the ${expected.length} planted disagreements were found, and nothing else`);
	process.exit(0);
}

for (const p of problems) console.error(p);
if (problems.length > 0) {
	console.error(`check_command_contract: ${problems.length} disagreements between the command table and ${commandsFile}`);
	process.exit(1);
}
console.log(`check_command_contract: ${jsonCommands.size + rawCommands.size} commands agree with the command table`);
