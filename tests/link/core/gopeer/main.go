// An independent QUIC peer for the interop test: speaks ALPN "kelo-link/1" with a
// self-signed Ed25519 certificate and names the other side by its certificate's key.
//
//	gopeer server            prints "listening ID ADDR", echoes one connection's streams and datagrams
//	gopeer client ID ADDR    sends a stream and datagrams to ADDR and checks the echoes
package main

import (
	"context"
	"crypto/ed25519"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/hex"
	"errors"
	"fmt"
	"io"
	"math/big"
	"os"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

const alpn = "kelo-link/1"

func identity() (tls.Certificate, string) {
	pub, priv, err := ed25519.GenerateKey(rand.Reader)
	if err != nil {
		panic(err)
	}
	id := hex.EncodeToString(pub)
	tmpl := &x509.Certificate{
		SerialNumber: big.NewInt(time.Now().UnixNano()),
		Subject:      pkix.Name{CommonName: id},
		NotBefore:    time.Now().Add(-time.Hour),
		NotAfter:     time.Now().Add(24 * time.Hour),
		KeyUsage:     x509.KeyUsageDigitalSignature,
	}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, tmpl, pub, priv)
	if err != nil {
		panic(err)
	}
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: priv}, id
}

func peerKey(raw [][]byte) (string, error) {
	if len(raw) == 0 {
		return "", errors.New("no certificate")
	}
	cert, err := x509.ParseCertificate(raw[0])
	if err != nil {
		return "", err
	}
	pub, ok := cert.PublicKey.(ed25519.PublicKey)
	if !ok {
		return "", errors.New("not an Ed25519 certificate")
	}
	return hex.EncodeToString(pub), nil
}

func fail(format string, args ...interface{}) {
	fmt.Printf("error: "+format+"\n", args...)
	os.Exit(1)
}

func server() {
	cert, id := identity()
	var peer string
	conf := &tls.Config{
		Certificates: []tls.Certificate{cert},
		NextProtos:   []string{alpn},
		ClientAuth:   tls.RequireAnyClientCert,
		VerifyPeerCertificate: func(raw [][]byte, _ [][]*x509.Certificate) error {
			k, err := peerKey(raw)
			peer = k
			return err
		},
	}
	ln, err := quic.ListenAddr("127.0.0.1:0", conf, &quic.Config{EnableDatagrams: true})
	if err != nil {
		fail("%v", err)
	}
	fmt.Printf("listening %s %s\n", id, ln.Addr())
	conn, err := ln.Accept(context.Background())
	if err != nil {
		fail("%v", err)
	}
	fmt.Printf("peer %s\n", peer)
	go func() {
		for {
			m, err := conn.ReceiveMessage()
			if err != nil {
				return
			}
			conn.SendMessage(m)
		}
	}()
	go func() {
		for {
			s, err := conn.AcceptStream(context.Background())
			if err != nil {
				return
			}
			go func() {
				io.Copy(s, s)
				s.Close()
			}()
		}
	}()
	<-conn.Context().Done()
	fmt.Println("closed")
}

func client(id, addr string) {
	cert, _ := identity()
	conf := &tls.Config{
		Certificates:       []tls.Certificate{cert},
		NextProtos:         []string{alpn},
		InsecureSkipVerify: true, // the check is the key below, not a CA chain
		VerifyPeerCertificate: func(raw [][]byte, _ [][]*x509.Certificate) error {
			k, err := peerKey(raw)
			if err != nil {
				return err
			}
			if k != id {
				return errors.New("server key is not the dialled id")
			}
			return nil
		},
	}
	conn, err := quic.DialAddr(addr, conf, &quic.Config{EnableDatagrams: true})
	if err != nil {
		fail("%v", err)
	}
	s, err := conn.OpenStreamSync(context.Background())
	if err != nil {
		fail("%v", err)
	}
	// Link frames (4-byte big-endian length, compact JSON with sorted keys), so that a link
	// echo, which re-encodes each frame, gives back the same bytes.
	var payload []byte
	for i := 0; i < 100; i++ {
		text := fmt.Sprintf(`{"n":%d,"pad":"%0900d","t":"echo"}`, i, i)
		n := len(text)
		payload = append(payload, byte(n>>24), byte(n>>16), byte(n>>8), byte(n))
		payload = append(payload, text...)
	}
	go func() {
		s.Write(payload)
		s.Close()
	}()
	back, err := io.ReadAll(s)
	if err != nil || string(back) != string(payload) {
		fail("stream echo: %d bytes, %v", len(back), err)
	}
	for i := 0; i < 5; i++ {
		msg := []byte{0x71, byte('0' + i)}
		if err := conn.SendMessage(msg); err != nil {
			fail("datagram: %v", err)
		}
		got, err := conn.ReceiveMessage()
		if err != nil || string(got) != string(msg) {
			fail("datagram echo %d: %v", i, err)
		}
	}
	fmt.Println("ok")
	conn.CloseWithError(0, "interop done")
}

func main() {
	if len(os.Args) >= 2 && os.Args[1] == "server" {
		server()
		return
	}
	if len(os.Args) == 4 && os.Args[1] == "client" {
		client(os.Args[2], os.Args[3])
		return
	}
	fmt.Println("usage: gopeer server | gopeer client ID ADDR")
	os.Exit(2)
}
