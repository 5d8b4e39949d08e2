/* The Flash fallback is not available in this build: browsers without
   WebSocket use the Server-Sent-Events fallback instead. */
