#include "tests/support/test_certificates.h"

namespace quovel::test {

const char kTestServerCertPEM[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBfzCCASWgAwIBAgIBAjAKBggqhkjOPQQDAjAeMRwwGgYDVQQDDBNxdW92ZWwt\n"
    "dGVzdC5pbnZhbGlkMCAXDTAwMDEwMTAwMDAwMFoYDzIxMjYwMTAxMDAwMDAwWjAe\n"
    "MRwwGgYDVQQDDBNxdW92ZWwtdGVzdC5pbnZhbGlkMFkwEwYHKoZIzj0CAQYIKoZI\n"
    "zj0DAQcDQgAEn+QhsJQdyRK/6clkc8s5yd9BHH9GOWtJwaggw/MKRELaQlrYfGF2\n"
    "JhK7GNuSpPUJasfYSO373WHpmOraoXqx/KNSMFAwDwYDVR0TAQH/BAUwAwEB/zAe\n"
    "BgNVHREEFzAVghNxdW92ZWwtdGVzdC5pbnZhbGlkMB0GA1UdDgQWBBQuhl0fj1pS\n"
    "9/sugPRF9rYBpSNglDAKBggqhkjOPQQDAgNIADBFAiBk/qztT6AKrSnlILave/2x\n"
    "3C6/NQARfyTmNzBJ5SImUgIhAJFn3wPDxPg7OEMYmAProiYG9MKFm9xz4Jw7m1w7\n"
    "3VSx\n"
    "-----END CERTIFICATE-----\n";
const char kTestServerKeyPEM[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg0DARIfZ1YHBc8lEg\n"
    "H8v3DgtANLyTDNHUb8Iwt8estBShRANCAASf5CGwlB3JEr/pyWRzyznJ30Ecf0Y5\n"
    "a0nBqCDD8wpEQtpCWth8YXYmErsY25Kk9Qlqx9hI7fvdYemY6tqherH8\n"
    "-----END PRIVATE KEY-----\n";
const char kTestClientCertPEM[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBXTCCAQOgAwIBAgIBAzAKBggqhkjOPQQDAjAdMRswGQYDVQQDDBJxdW92ZWwt\n"
    "dGVzdC1jbGllbnQwIBcNMDAwMTAxMDAwMDAwWhgPMjEyNjAxMDEwMDAwMDBaMB0x\n"
    "GzAZBgNVBAMMEnF1b3ZlbC10ZXN0LWNsaWVudDBZMBMGByqGSM49AgEGCCqGSM49\n"
    "AwEHA0IABLdSFa5VzxqhnaLdZC/veGlY9jslGbCd9/OGHaddpY1hGTl0meEGKtCk\n"
    "bNt04bmnutDWjj0waNZbqbFAd+V8366jMjAwMA8GA1UdEwEB/wQFMAMBAf8wHQYD\n"
    "VR0OBBYEFDDZq5T/ui4Y29q19ZAqjxa3bu0qMAoGCCqGSM49BAMCA0gAMEUCICK/\n"
    "hFzqpG8w0SOpZftWsFE0hHI1b1d9sNEk5QxaJCG3AiEAvOUzONCIYwTwCBrGDB9A\n"
    "HA1ccNiz4+osJ7JIOtsKxuQ=\n"
    "-----END CERTIFICATE-----\n";
const char kTestClientKeyPEM[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgC3YsQBCbvghGyd1U\n"
    "rbcqi1EJIqIhaDFfTfgNqc2okduhRANCAAS3UhWuVc8aoZ2i3WQv73hpWPY7JRmw\n"
    "nffzhh2nXaWNYRk5dJnhBirQpGzbdOG5p7rQ1o49MGjWW6mxQHflfN+u\n"
    "-----END PRIVATE KEY-----\n";

}  // namespace quovel::test
