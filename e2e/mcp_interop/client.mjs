// An MCP client that no one here wrote: the official TypeScript SDK's stdio client starts
// brisel-mcp ($BRISEL_MCP_BIN with $BRISEL_API_KEY and $BRISEL_API_BASE_URL), lists its tools,
// calls each one, and prints what it saw as one JSON object.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const transport = new StdioClientTransport({
  command: process.env.BRISEL_MCP_BIN,
  args: [],
  env: {
    BRISEL_API_KEY: process.env.BRISEL_API_KEY,
    BRISEL_API_BASE_URL: process.env.BRISEL_API_BASE_URL,
  },
  stderr: "inherit",
});
const client = new Client({ name: "brisel-interop-test", version: "1.0.0" });
await client.connect(transport);

const seen = {
  server: client.getServerVersion(),
  capabilities: client.getServerCapabilities(),
  instructions: client.getInstructions(),
  tools: (await client.listTools()).tools,
  calls: {},
};
const calls = {
  check_connection: {},
  list_meetings: { limit: 2 },
  get_meeting: { meeting_id: "m-standup", include: ["summary", "transcript"], limit: 2 },
  get_meeting_missing: { meeting_id: "m-none" },
};
for (const [label, args] of Object.entries(calls)) {
  const name = label.startsWith("get_meeting") ? "get_meeting" : label;
  seen.calls[label] = await client.callTool({ name, arguments: args });
}
try {
  await client.callTool({ name: "get_meeting", arguments: {} });
  seen.protocolError = null;
} catch (error) {
  seen.protocolError = { code: error.code, message: error.message };
}
await client.close();
process.stdout.write(JSON.stringify(seen) + "\n");
