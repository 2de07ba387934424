// Registration of the HTTP transport: the provider prototype "http" (under Provider), the
// runtime-aware component "mesh.client.http.runtime", and the upload and download handlers
// "mesh.mime.w" and "mesh.mime.r" (under Handler).
//
// Registration makes no thread and no socket: the server is made by Start.
//
// Thread-safe: call once, from the ordered registration at start-up, before other threads start,
// after the call core's and the local services' registrations.
#pragma once

namespace mesh::http {

void RegisterHttp();

}  // namespace mesh::http
