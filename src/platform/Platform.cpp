// The platform seam: interfaces live in the headers of this folder.
