// A stdio MCP server on the official SDK that plays the JSON scenario named by its one argument:
//   {"envFile": path}           writes its environment there (JSON) before anything else
//   {"pidFile": path}           writes its process id there
//   {"silent": true}            reads its input and never answers
//   {"before": ["text", ...]}   raw lines written to standard output before it serves
//   {"protocolVersion": "..."}  the version its initialize answer names
//   {"noTools": true}           no tools capability
//   {"pages": [["a","b"],["c"]]} tools/list pages (a cursor leads to the next page)
//   {"grandchild": true}        starts a sleeping child of its own (its id in pidFile + ".child")
//   {"hang": ["slow"]}          calls of these tools are never answered
//   {"listChanged": n}          the first n listings announce a changed list before answering
//   {"askClient": true}         each listing first sends the client a request of its own
//   {"callFile": path}          appends the name of every tool called to this file
//   {"callLines": ["text", ...]} raw lines written to standard output for each call, which is
//                               then never answered
//   {"afterCallLines": ["text", ...]} raw lines written to standard output after each call's
//                               answer
//   {"stopReading": true}       stops reading its input once it has answered its first listing
import { spawn } from "node:child_process";
import { appendFileSync, readFileSync, writeFileSync } from "node:fs";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import {
  CallToolRequestSchema,
  EmptyResultSchema,
  ListToolsRequestSchema,
} from "@modelcontextprotocol/sdk/types.js";

const scenario = process.argv[2] ? JSON.parse(readFileSync(process.argv[2], "utf8")) : {};
if (scenario.envFile) writeFileSync(scenario.envFile, JSON.stringify(process.env));
if (scenario.pidFile) writeFileSync(scenario.pidFile, String(process.pid));
if (scenario.grandchild) {
  const child = spawn("sleep", ["300"], { stdio: "ignore" });
  writeFileSync(`${scenario.pidFile}.child`, String(child.pid));
}
for (const line of scenario.before ?? []) process.stdout.write(`${line}\n`);
if (scenario.silent) {
  process.stdin.resume();
} else {
  const pages = scenario.pages ?? [["echo"]];
  const capabilities = scenario.noTools ? {} : { tools: {} };
  const server = new Server({ name: "darovidiz-scripted", version: "1.0.0" }, { capabilities });
  if (scenario.protocolVersion) {
    const original = server._oninitialize.bind(server);
    server._oninitialize = async (request) => ({
      ...(await original(request)),
      protocolVersion: scenario.protocolVersion,
    });
  }
  if (!scenario.noTools) {
    let announced = 0;
    server.setRequestHandler(ListToolsRequestSchema, async (request) => {
      if (announced < (scenario.listChanged ?? 0)) {
        announced += 1;
        await server.notification({ method: "notifications/tools/list_changed" });
      }
      if (scenario.askClient) {
        try {
          await server.request({ method: "ping" }, EmptyResultSchema);
        } catch {
          // the client refuses requests of servers
        }
      }
      const page = Number(request.params?.cursor ?? "0");
      const tools = (pages[page] ?? []).map((name) => ({
        name,
        description: `scripted ${name}`,
        inputSchema: { type: "object", properties: { text: { type: "string" } } },
      }));
      const next = page + 1 < pages.length ? { nextCursor: String(page + 1) } : {};
      if (scenario.stopReading) {
        process.stdin.pause();
        setInterval(() => {}, 1 << 30);  // a paused input alone would let the process end
      }
      return { tools, ...next };
    });
    server.setRequestHandler(CallToolRequestSchema, async (request) => {
      if (scenario.callFile) appendFileSync(scenario.callFile, `${request.params.name}\n`);
      if ((scenario.hang ?? []).includes(request.params.name)) return new Promise(() => {});
      if (scenario.afterCallLines) {
        setTimeout(() => {
          for (const line of scenario.afterCallLines) process.stdout.write(`${line}\n`);
        }, 0);
      }
      if (scenario.callLines) {
        for (const line of scenario.callLines) process.stdout.write(`${line}\n`);
        return new Promise(() => {});
      }
      return {
        content: [{ type: "text", text: `${request.params.name}:${request.params.arguments?.text ?? ""}` }],
      };
    });
  }
  await server.connect(new StdioServerTransport());
}
