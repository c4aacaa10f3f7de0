#!/usr/bin/python3
"""A SAML 2.0 identity provider for the browser tests.

Serves one single sign-on address on 127.0.0.1 (HTTP-Redirect binding in,
HTTP-POST binding out): every authentication request of the configured
service provider is answered at once for the configured user, with an
e-mail NameID and an assertion signed with the key given. Prints
"idp-ready <port>" when it listens, then one "idp-request <id>" line per
request it answered (the request's ID, never the response); ends when its
standard input ends.
"""

import argparse
import http.server
import sys
import tempfile
import threading
import urllib.parse

from saml2 import BINDING_HTTP_POST, BINDING_HTTP_REDIRECT
from saml2.config import IdPConfig
from saml2.saml import NAMEID_FORMAT_EMAILADDRESS, NameID
from saml2.server import Server
from saml2.xmldsig import DIGEST_SHA256, SIG_RSA_SHA256


def sp_metadata(entity_id, acs_url):
    esc = lambda s: s.replace("&", "&amp;").replace('"', "&quot;").replace("<", "&lt;")
    return (
        '<md:EntityDescriptor xmlns:md="urn:oasis:names:tc:SAML:2.0:metadata" entityID="%s">'
        '<md:SPSSODescriptor protocolSupportEnumeration="urn:oasis:names:tc:SAML:2.0:protocol">'
        "<md:NameIDFormat>%s</md:NameIDFormat>"
        '<md:AssertionConsumerService Binding="%s" Location="%s" index="0"/>'
        "</md:SPSSODescriptor></md:EntityDescriptor>"
        % (esc(entity_id), NAMEID_FORMAT_EMAILADDRESS, BINDING_HTTP_POST, esc(acs_url))
    )


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--entity-id", required=True)
    parser.add_argument("--sp-entity-id", required=True)
    parser.add_argument("--acs-url", required=True)
    parser.add_argument("--email", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()

    folder = tempfile.TemporaryDirectory(prefix="saml-idp-")
    metadata = folder.name + "/sp.xml"
    with open(metadata, "w") as out:
        out.write(sp_metadata(args.sp_entity_id, args.acs_url))

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), None)
    port = httpd.server_address[1]
    config = IdPConfig()
    config.load(
        {
            "entityid": args.entity_id,
            "xmlsec_binary": "/usr/bin/xmlsec1",
            "key_file": args.key,
            "cert_file": args.cert,
            "metadata": {"local": [metadata]},
            "service": {
                "idp": {
                    "endpoints": {
                        "single_sign_on_service": [
                            ("http://127.0.0.1:%d/sso" % port, BINDING_HTTP_REDIRECT)
                        ]
                    },
                    "name_id_format": [NAMEID_FORMAT_EMAILADDRESS],
                    "policy": {"default": {"lifetime": {"minutes": 5}}},
                }
            },
        }
    )
    idp = Server(config=config)

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *unused):
            pass

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            query = urllib.parse.parse_qs(url.query)
            if url.path != "/sso" or "SAMLRequest" not in query:
                self.send_error(404)
                return
            try:
                request = idp.parse_authn_request(query["SAMLRequest"][0], BINDING_HTTP_REDIRECT).message
                response_args = idp.response_args(request)
                response = idp.create_authn_response(
                    identity={"mail": [args.email]},
                    userid=args.email,
                    name_id=NameID(format=NAMEID_FORMAT_EMAILADDRESS, text=args.email),
                    authn={"class_ref": "urn:oasis:names:tc:SAML:2.0:ac:classes:Password"},
                    sign_assertion=True,
                    sign_response=False,
                    sign_alg=SIG_RSA_SHA256,
                    digest_alg=DIGEST_SHA256,
                    **response_args,
                )
                relay = query.get("RelayState", [""])[0]
                form = idp.apply_binding(
                    BINDING_HTTP_POST, str(response), response_args["destination"], relay, response=True
                )
            except Exception as error:  # the test reads the reason
                print("idp-error %s" % type(error).__name__, flush=True)
                self.send_error(400)
                return
            body = form["data"].encode("utf-8")
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            print("idp-request %s" % request.id, flush=True)

    httpd.RequestHandlerClass = Handler

    # The test ends the provider by closing its standard input.
    def stop_at_end_of_input():
        sys.stdin.read()
        httpd.shutdown()

    threading.Thread(target=stop_at_end_of_input, daemon=True).start()
    print("idp-ready %d" % port, flush=True)
    httpd.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
