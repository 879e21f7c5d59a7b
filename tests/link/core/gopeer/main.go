// An independent QUIC peer for the interop test: speaks ALPN "kelo-link/1" with a
// self-signed Ed25519 certificate and names the other side by its certificate's key.
//
//	gopeer server            prints "listening ID ADDR", echoes one connection's streams and datagrams
//	gopeer client ID ADDR    sends a stream and datagrams to ADDR and checks the echoes
//	gopeer hello ID ADDR CREDENTIAL PATH
//	                         shakes hands as a phone, prints the welcome, calls GET PATH and
//	                         prints "status S BODY"
//	gopeer bench             quic-go to quic-go on loopback, in one process: prints
//	                         "bulk MBITS", "datagrams PER_SECOND" and "rtt P50_US P99_US"
package main

import (
	"context"
	"crypto/ed25519"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/binary"
	"encoding/hex"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"math/big"
	"net"
	"os"
	"sort"
	"sync/atomic"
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

// The TLS settings of a client that trusts the server's key, not a CA chain.
func clientTLS(id string) *tls.Config {
	cert, _ := identity()
	return &tls.Config{
		Certificates:       []tls.Certificate{cert},
		NextProtos:         []string{alpn},
		InsecureSkipVerify: true,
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
}

func writeFrame(w io.Writer, v interface{}) {
	body, err := json.Marshal(v)
	if err != nil {
		fail("%v", err)
	}
	var n [4]byte
	binary.BigEndian.PutUint32(n[:], uint32(len(body)))
	if _, err := w.Write(append(n[:], body...)); err != nil {
		fail("write: %v", err)
	}
}

func readFrame(r io.Reader) map[string]interface{} {
	var n [4]byte
	if _, err := io.ReadFull(r, n[:]); err != nil {
		fail("read: %v", err)
	}
	body := make([]byte, binary.BigEndian.Uint32(n[:]))
	if _, err := io.ReadFull(r, body); err != nil {
		fail("read: %v", err)
	}
	var v map[string]interface{}
	if err := json.Unmarshal(body, &v); err != nil {
		fail("frame: %v", err)
	}
	return v
}

// A phone's first steps, written from the link's wire rules alone.
func hello(id, addr, credential, path string) {
	conn, err := quic.DialAddr(addr, clientTLS(id), &quic.Config{EnableDatagrams: true})
	if err != nil {
		fail("%v", err)
	}
	control, err := conn.OpenStreamSync(context.Background())
	if err != nil {
		fail("%v", err)
	}
	writeFrame(control, map[string]interface{}{
		"t": "hello", "v": 1, "credential": credential,
		"device":   map[string]string{"id": "go-phone", "name": "Go phone"},
		"app":      map[string]string{"name": "gopeer", "version": "1"},
		"features": []string{},
	})
	welcome := readFrame(control)
	if welcome["t"] != "welcome" {
		fail("no welcome: %v", welcome)
	}
	out, _ := json.Marshal(welcome)
	fmt.Printf("welcome %s\n", out)
	call, err := conn.OpenStreamSync(context.Background())
	if err != nil {
		fail("%v", err)
	}
	writeFrame(call, map[string]interface{}{"m": "GET", "p": path, "h": map[string]string{}})
	call.Close()
	head := readFrame(call)
	body, err := io.ReadAll(call)
	if err != nil {
		fail("body: %v", err)
	}
	fmt.Printf("status %v %s\n", head["s"], body)
	writeFrame(control, map[string]interface{}{"t": "bye", "reason": "hello done"})
	control.Close()
	conn.CloseWithError(0, "hello done")
}

func client(id, addr string) {
	conn, err := quic.DialAddr(addr, clientTLS(id), &quic.Config{EnableDatagrams: true})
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

// The anchor figures of the link benchmark, measured like the link's own: one bulk stream of
// 256 MiB, 1,160-byte datagrams offered for 2 s, 2,000 datagram pings. Each figure uses a new
// connection so that one phase's leftovers do not slow the next.
// `only` names one phase ("bulk", "datagrams", "rtt") to run alone; empty runs all.
func bench(only string) {
	want := func(phase string) bool { return only == "" || only == phase }
	cert, _ := identity()
	serverConf := &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{alpn}}
	qconf := &quic.Config{EnableDatagrams: true}
	ln, err := quic.ListenAddr("127.0.0.1:0", serverConf, qconf)
	if err != nil {
		fail("%v", err)
	}
	addr := ln.Addr().(*net.UDPAddr).String()
	clientConf := &tls.Config{NextProtos: []string{alpn}, InsecureSkipVerify: true}
	dial := func() (quic.Connection, quic.Connection) {
		type accepted struct {
			c   quic.Connection
			err error
		}
		ch := make(chan accepted, 1)
		go func() {
			c, err := ln.Accept(context.Background())
			ch <- accepted{c, err}
		}()
		c, err := quic.DialAddr(addr, clientConf, qconf)
		if err != nil {
			fail("%v", err)
		}
		a := <-ch
		if a.err != nil {
			fail("%v", a.err)
		}
		return c, a.c
	}

	// Bulk.
	if want("bulk") {
		c, s := dial()
		const total = 256 << 20
		done := make(chan int64, 1)
		start := time.Now()
		go func() {
			st, err := s.AcceptStream(context.Background())
			if err != nil {
				fail("%v", err)
			}
			n, _ := io.Copy(io.Discard, st)
			done <- n
		}()
		st, err := c.OpenStreamSync(context.Background())
		if err != nil {
			fail("%v", err)
		}
		chunk := make([]byte, 1<<20)
		for sent := 0; sent < total; sent += len(chunk) {
			if _, err := st.Write(chunk); err != nil {
				fail("%v", err)
			}
		}
		st.Close()
		got := <-done
		secs := time.Since(start).Seconds()
		fmt.Printf("bulk %.0f\n", float64(got)*8/secs/1e6)
		c.CloseWithError(0, "")
	}

	// Datagrams per second.
	if want("datagrams") {
		c, s := dial()
		var received int64
		go func() {
			for {
				if _, err := s.ReceiveMessage(); err != nil {
					return
				}
				atomic.AddInt64(&received, 1)
			}
		}()
		msg := make([]byte, 1160)
		start := time.Now()
		for time.Since(start) < 2*time.Second {
			if err := c.SendMessage(msg); err != nil {
				fail("%v", err)
			}
		}
		time.Sleep(200 * time.Millisecond)
		secs := time.Since(start).Seconds()
		fmt.Printf("datagrams %.0f\n", float64(atomic.LoadInt64(&received))/secs)
		c.CloseWithError(0, "")
	}

	// Datagram round trip.
	if want("rtt") {
		c, s := dial()
		go func() {
			for {
				m, err := s.ReceiveMessage()
				if err != nil {
					return
				}
				s.SendMessage(m)
			}
		}()
		var us []float64
		for i := 0; i < 2000; i++ {
			msg := []byte(fmt.Sprintf("ping%d", i))
			t0 := time.Now()
			if err := c.SendMessage(msg); err != nil {
				fail("%v", err)
			}
			if _, err := c.ReceiveMessage(); err != nil {
				fail("%v", err)
			}
			us = append(us, float64(time.Since(t0).Nanoseconds())/1e3)
		}
		sort.Float64s(us)
		at := func(p float64) float64 { return us[int(float64(len(us)-1)*p+0.5)] }
		fmt.Printf("rtt %.0f %.0f\n", at(0.5), at(0.99))
		c.CloseWithError(0, "")
	}
	ln.Close()
}

func main() {
	if len(os.Args) == 2 && os.Args[1] == "bench" {
		bench("")
		return
	}
	if len(os.Args) == 3 && os.Args[1] == "bench" {
		bench(os.Args[2])
		return
	}
	if len(os.Args) >= 2 && os.Args[1] == "server" {
		server()
		return
	}
	if len(os.Args) == 4 && os.Args[1] == "client" {
		client(os.Args[2], os.Args[3])
		return
	}
	if len(os.Args) == 6 && os.Args[1] == "hello" {
		hello(os.Args[2], os.Args[3], os.Args[4], os.Args[5])
		return
	}
	fmt.Println("usage: gopeer server | gopeer client ID ADDR | gopeer hello ID ADDR CREDENTIAL PATH | gopeer bench")
	os.Exit(2)
}
