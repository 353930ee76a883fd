# Varnish as a cache in front of the TORVENHOLD origin (origin.conf). See
# docs/OPERATORS.md. Replace @ORIGIN_HOST@ and @ORIGIN_PORT@ with the origin's
# address (for nginx on the same machine, 127.0.0.1 and the port of its
# listen). The project's tests run this file as it is, with only these filled in.
#
#  - The manifest is revalidated with the origin at every request: never stale,
#    and an unchanged one costs the origin a 304, not its bytes (also for
#    launchers that ask for it whole). It is kept compressed and unpacked for
#    clients that do not accept gzip.
#  - Objects of tvh-publica --por-contenido (objetos/xx/<md5>), whole files or
#    chunks, and block maps (<manifest>.mapas/xx/<md5>.mapa) are kept for a
#    year: their name is their digest. The first request for any range of one
#    fetches it whole from the origin, streams the range as it arrives, and
#    later ranges come from the cache (206, cut by Varnish).
#  - Anything else goes to the origin as asked, ranges included: a file
#    published by path changes under the same address, so no copy of it is kept.
vcl 4.1;

backend origen {
    .host = "@ORIGIN_HOST@";
    .port = "@ORIGIN_PORT@";
    # A whole object is fetched at the first request for any of its ranges.
    .first_byte_timeout = 60s;
    .between_bytes_timeout = 60s;
}

sub vcl_recv {
    if (req.method != "GET" && req.method != "HEAD") {
        return (pass);
    }
    # Several ranges at once: the whole file, as from the origin (Varnish cuts
    # only one range, and fails a request for several that it passes on).
    if (req.http.Range ~ ",") {
        unset req.http.Range;
    }
    if (req.url ~ "/manifest\.json$") {
        return (hash);
    }
    if (req.url ~ "/objetos/[0-9a-f]{2}/[0-9a-f]{32}$" || req.url ~ "\.mapas/[0-9a-f]{2}/[0-9a-f]{32}\.mapa$") {
        # Public and the same for everyone.
        unset req.http.Cookie;
        unset req.http.Authorization;
        return (hash);
    }
    return (pass);
}

sub vcl_backend_fetch {
    if (bereq.url ~ "/objetos/[0-9a-f]{2}/[0-9a-f]{32}$" || bereq.url ~ "\.mapas/[0-9a-f]{2}/[0-9a-f]{32}\.mapa$") {
        # Kept as they are, so that ranges are cut from the bytes the launcher checks.
        unset bereq.http.Accept-Encoding;
    }
}

sub vcl_backend_response {
    if (beresp.status != 200) {
        # A missing file or a refusal (503 on a busy day) is not remembered. (A
        # 304 to a revalidation arrives here as the 200 it confirms.)
        set beresp.ttl = 1s;
        set beresp.uncacheable = true;
        return (deliver);
    }
    if (bereq.url ~ "/manifest\.json$") {
        # Varnish revalidates (If-None-Match, If-Modified-Since) only an object
        # it still holds past its ttl, and holds none whose ttl is 0: hence one
        # millisecond, then kept a day for revalidation only.
        set beresp.ttl = 1ms;
        set beresp.grace = 0s;
        set beresp.keep = 1d;
        return (deliver);
    }
    if (bereq.url ~ "/objetos/[0-9a-f]{2}/[0-9a-f]{32}$" || bereq.url ~ "\.mapas/[0-9a-f]{2}/[0-9a-f]{32}\.mapa$") {
        # Whatever the origin says (object storage may say nothing).
        set beresp.ttl = 365d;
        set beresp.grace = 1h;
        return (deliver);
    }
}
